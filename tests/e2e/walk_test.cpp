// The walk a user takes: the real program, started as a signed-in user at login, dictates
// into a GTK entry of this test's own when the shortcut is pressed twice around speech played
// into the virtual microphone (scripts/testenv), and gives the clipboard back afterwards.
// An X server of the test's own keeps other tests' windows and keys out of the focus.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "db/database.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "standin_client.h"
#include "test_support.h"

namespace mx::test {
namespace {

// Starts Xvfb on a free display; it ends with this process.
bool start_private_display() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
}

std::string mic_input() {
    const char* p = std::getenv("MURMELIX_MIC_INPUT");
    return p ? p : "";
}

void wait_mic_idle() {
    ASSERT_EQ(run_command({(source_dir() / "scripts" / "mic-wait-idle").string()}).exit_code, 0);
}

// s16le 16 kHz mono of a sentence.
std::string say(const TempDir& dir, const std::string& sentence) {
    const auto wav = dir.path() / "say.wav";
    const auto raw = dir.path() / "say.raw";
    EXPECT_EQ(run_command({"espeak-ng", "-w", wav.string(), sentence}).exit_code, 0);
    EXPECT_EQ(run_command({"sox", wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                           "-e", "signed-integer", raw.string()})
                  .exit_code,
              0);
    return read_text(raw);
}

void speak(const std::string& raw) {
    int fd = ::open(mic_input().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot open the microphone input";
    for (size_t done = 0; done < raw.size();) {
        const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// The program as a child process, standard error kept in a file, killed at the end.
class Program {
  public:
    explicit Program(const fs::path& err_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            FILE* f = std::fopen(err_path.c_str(), "w");
            if (f) ::dup2(fileno(f), 2);
            std::string p = (binary_dir() / "src" / "lib" / "murmelix").string();
            char autostart[] = "--autostart";
            char* argv[] = {p.data(), autostart, nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

// The ids of the program's windows with the given role.
std::string window_with_role(pid_t pid, const std::string& role) {
    auto r = run_command({"timeout", "10", "xdotool", "search", "--pid", std::to_string(pid)});
    size_t p = 0;
    while (p < r.output.size()) {
        size_t e = r.output.find('\n', p);
        std::string id = r.output.substr(p, e - p);
        p = e == std::string::npos ? r.output.size() : e + 1;
        auto got = run_command({"timeout", "10", "xprop", "-id", id, "WM_WINDOW_ROLE"}).output;
        if (got.find("\"" + role + "\"") != std::string::npos) return id;
    }
    return {};
}

bool viewable(const std::string& id) {
    return run_command({"timeout", "10", "xwininfo", "-id", id}).output.find("IsViewable") !=
           std::string::npos;
}

std::string clipboard_text() {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

// The whole screen as a PNG in the build folder's e2e-screenshots (kept as a CI artefact).
void screenshot(const std::string& name) {
    const auto out = binary_dir() / "e2e-screenshots";
    fs::create_directories(out);
    run_command({"timeout", "20", "import", "-window", "root", (out / (name + ".png")).string()});
}

// Ctrl and Shift held, Space tapped, then the modifiers let go. (The other order, modifiers up
// before Space, is covered by the shortcut tests.)
int press_dictation_shortcut() {
    return run_command({"xdotool", "keydown", "ctrl+shift+space", "keyup", "space", "keyup",
                        "shift", "keyup", "ctrl"})
        .exit_code;
}

TEST(Walk, TheShortcutDictatesIntoTheFocusedWindowAndGivesTheClipboardBack) {
    ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv";
    ASSERT_TRUE(start_private_display());
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    TempHome home;
    TempDir dir;
    StandIn service;
    {
        auto opened = try_init_database();
        ASSERT_TRUE(opened) << opened.error();
        auto db = std::move(opened).value();
        for (auto [k, v] : {std::pair{"onboarding_complete", "true"},
                            {"autostart_initialized", "true"}, {"auth_token", "tok-walk"},
                            {"language", "en"}}) {
            ASSERT_TRUE(set_setting(*db, k, v)) << k;
        }
        ASSERT_TRUE(set_setting(*db, "api_base_url", service.base_url()));
    }
    const std::string speech = say(dir, "please write this sentence down for me");

    // The target application: one entry, focused, and a known clipboard text.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "walk target");
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }, std::chrono::seconds(10)));
    const std::string known = "known clipboard text";
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), known.c_str(), -1);

    const auto err_path = dir.path() / "program.stderr";
    Program program(err_path);
    std::string recorder;
    ASSERT_TRUE(pump_until(
        [&] {
            recorder = window_with_role(program.pid(), "recorder");
            return !recorder.empty() || !program.running();
        },
        std::chrono::seconds(30)));
    ASSERT_FALSE(recorder.empty()) << read_text(err_path);
    EXPECT_FALSE(viewable(recorder));
    pump_for(std::chrono::seconds(2));  // the shortcuts are taken once the loop runs

    gtk_widget_grab_focus(entry);
    ASSERT_TRUE(pump_until(
        [&] {
            gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
            pump_for(std::chrono::milliseconds(20));
            return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) && gtk_widget_has_focus(entry);
        },
        std::chrono::seconds(10)));

    wait_mic_idle();
    ASSERT_EQ(press_dictation_shortcut(), 0);
    // The overlay shows without taking the focus.
    EXPECT_TRUE(pump_until([&] { return viewable(recorder); }, std::chrono::seconds(10)))
        << read_text(err_path);
    pump_for(std::chrono::milliseconds(800));  // the stream is running
    screenshot("overlay-recording");
    EXPECT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window)));
    speak(speech);
    wait_mic_idle();
    pump_for(std::chrono::milliseconds(300));
    ASSERT_EQ(press_dictation_shortcut(), 0);
    pump_for(std::chrono::milliseconds(300));
    screenshot("overlay-transcribing");

    EXPECT_TRUE(pump_until([&] { return gtk_entry_get_text(GTK_ENTRY(entry))[0] != '\0'; },
                           std::chrono::seconds(30)))
        << read_text(err_path) << service.requests().dump();
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(entry))), "Hello world.");
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == known; }, std::chrono::seconds(10)))
        << clipboard_text();

    // The paste shortcut pastes the same text again, and the clipboard comes back again.
    ASSERT_EQ(run_command({"xdotool", "key", "ctrl+shift+l"}).exit_code, 0);
    EXPECT_TRUE(pump_until(
        [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "Hello world.Hello world."; },
        std::chrono::seconds(15)))
        << gtk_entry_get_text(GTK_ENTRY(entry)) << "\n" << read_text(err_path);
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == known; }, std::chrono::seconds(10)))
        << clipboard_text();

    // The service heard the audio.
    auto dictations = service.requests("/api/v1/dictate", "POST");
    ASSERT_EQ(dictations.size(), 1u) << dictations.dump();
    std::map<std::string, json> parts;
    for (const auto& part : dictations[0]["parts"]) parts[part["name"].get<std::string>()] = part;
    ASSERT_TRUE(parts.count("audio")) << dictations[0].dump();
    EXPECT_GT(parts["audio"]["size"].get<int>(), 1000);
    ASSERT_TRUE(parts.count("input_language")) << dictations[0].dump();
    EXPECT_EQ(parts["input_language"]["text"], "en");
    EXPECT_TRUE(parts.count("polish_preset")) << dictations[0].dump();
    EXPECT_EQ(dictations[0]["headers"]["authorization"], "Bearer tok-walk");

    // One history row with its archived recording.
    auto opened = try_init_database();
    ASSERT_TRUE(opened) << opened.error();
    auto db = std::move(opened).value();
    auto rows = get_history(*db, std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows.value().size(), 1u);
    const auto& row = rows.value()[0];
    EXPECT_EQ(row.raw_text, "hello world");
    EXPECT_EQ(row.polished_text.value_or("<none>"), "Hello world.");
    ASSERT_TRUE(row.audio_path.has_value());
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".murmelix" / "audio" / *row.audio_path))
        << *row.audio_path;
    const auto decoded = dir.path() / "archive.raw";
    EXPECT_EQ(run_command({"opusdec", "--quiet", "--rate", "16000",
                           (home.path() / ".murmelix" / "audio" / *row.audio_path).string(),
                           decoded.string()})
                  .exit_code,
              0);
    EXPECT_GT(read_text(decoded).size(), speech.size() / 2);
    EXPECT_TRUE(program.running()) << read_text(err_path);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace mx::test
