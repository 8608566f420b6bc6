// The overlay's tones never stand in the way of a dictation. The web processes play them through
// GStreamer, whose code generator puts the code it makes in a file under XDG_RUNTIME_DIR, else
// under the home folder: on a full home with no runtime folder, writing that file's pages killed
// the recorder page's process at the first tone, and the dictation ended with it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "keyboard.h"
#include "private_servers.h"
#include "sound_server.h"
#include "test_support.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

const Chord kDictate{{"ctrl", "shift"}, "space"};
const std::string kPageEnded = "page's web process ended";

// An environment variable set (or unset) for the object's lifetime.
class EnvSwap {
  public:
    EnvSwap(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvSwap() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvSwap(const EnvSwap&) = delete;
    EnvSwap& operator=(const EnvSwap&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A small file system of its own, taken away with the object.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
            error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::string& error() const { return error_; }

    // Writes until nothing more fits.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary);
        const std::vector<char> block(64 * 1024, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    }

  private:
    fs::path at_;
    std::string error_;
};

TEST(Tones, AFullHomeWithoutRuntimeFolderKeepsTheDictation) {
    ASSERT_TRUE(start_private_display("1024x768x24")) << "Xvfb did not start";
    ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
    TempDir dir;
    SmallDisk disk(dir.path() / "home");
    if (!disk.error().empty())
        GTEST_SKIP() << "a small file system cannot be mounted here: " << disk.error();
    EnvSwap home("HOME", (dir.path() / "home").c_str());
    EnvSwap runtime("XDG_RUNTIME_DIR", nullptr);
    {
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        for (const auto& [k, v] :
             {std::pair<std::string, std::string>{"onboarding_complete", "true"},
              {"api_base_url", "http://127.0.0.1:9"}})
            ASSERT_TRUE(set_setting(**opened, k, v)) << k;
    }

    // The settings page writes the launch-at-login entry once it has started (outside the
    // home, so it still can once the home is full).
    const fs::path entry = dir.path() / "config" / "autostart" / "murmelix.desktop";
    ChildProcess program(
        {.args = {"--autostart"}, .env = {"XDG_CONFIG_HOME=" + (dir.path() / "config").string()}});
    ASSERT_TRUE(program.wait_for_line("[hotkeys] Registered", 60s)) << program.err();
    ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }, 60s)) << program.err();
    CaptureWatch capture(program.pid());
    ASSERT_EQ(capture.error(), "");
    const std::string recorder = window_with_role(program.pid(), "recorder");
    ASSERT_NE(recorder, "");
    disk.fill();

    // The recorder page listens once it has loaded: until a capture runs, the press is made
    // again (the next one arrives as a start as well).
    bool started = false;
    for (int i = 0; i < 5 && !started; ++i) {
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(press(kDictate));
        started = capture.wait_running(pressed, 6s).has_value();
    }
    ASSERT_TRUE(started) << "no capture after the press: " << capture.error() << "\n"
                         << program.err();
    // The start tone has played by the time the overlay shows; its page lives on and so does
    // the capture.
    ASSERT_TRUE(wait_until([&] { return window_viewable(recorder); }, 20s)) << program.err();
    EXPECT_FALSE(capture.wait_closed(2s)) << program.err();
    EXPECT_FALSE(program.has_line(kPageEnded)) << program.err();

    ASSERT_TRUE(press(kDictate));
    EXPECT_TRUE(capture.wait_closed(20s)) << program.err();
    // A silent recording leaves nothing to transcribe: the overlay hides again.
    EXPECT_TRUE(wait_until([&] { return !window_viewable(recorder); }, 20s)) << program.err();
    EXPECT_FALSE(program.has_line(kPageEnded)) << program.err();
}

}  // namespace
}  // namespace mx::test
