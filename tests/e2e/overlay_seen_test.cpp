// The overlay as the user meets it in the real program: under openbox, a press of the dictation
// shortcut right after the start, while the recorder page still loads, dictates; with no window
// manager, a notice the overlay gives is seen above an application window that covers the screen
// and comes in front of it (Firefox ESR, no field focused, so nothing takes the paste), for its
// whole time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_background.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "test_support.h"
#include "x11_windows.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDictated = "Gerade diktiert";
const std::string kHeldPress =
    "[hotkeys] The dictation shortcut was pressed while the recorder "
    "page loads";
const std::string kNotHeard =
    "[hotkeys] The dictation shortcut was pressed while the recorder "
    "page cannot hear it";
const std::string kNotAsked = "[paste] No application asked for the pasted text in time";
const Chord kDictate{{"ctrl", "shift"}, "space"};
constexpr int kScreenWidth = 1024, kScreenHeight = 768;
constexpr std::uint32_t kDesktopColour = 0x3366cc;
// Behind the pill where nothing shows through: the overlay's own colour without a compositor.
constexpr std::uint32_t kOpaqueColour = 0x27272a;
// The pill's black at 85 % over it.
constexpr std::uint32_t kPillColour = 0x060606;

struct Connection {
    Display* dpy = XOpenDisplay(nullptr);
    ~Connection() {
        if (dpy) XCloseDisplay(dpy);
    }
};

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The child of the root that holds `id` (its frame under a window manager), 0 when none does.
Window top_level_of(Display* d, Window id) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    for (Window w = id; XQueryTree(d, w, &root, &parent, &kids, &n); w = parent) {
        if (kids) XFree(kids);
        kids = nullptr;
        if (parent == root) return w;
        if (!parent) break;
    }
    return 0;
}

// Whether `over` stands above `under` among the root's children (listed bottom to top).
bool stacked_above(unsigned long over, unsigned long under) {
    Connection c;
    if (!c.dpy) return false;
    auto old = XSetErrorHandler(ignore_errors);
    const Window a = top_level_of(c.dpy, over), b = top_level_of(c.dpy, under);
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    int ia = -1, ib = -1;
    if (a && b && XQueryTree(c.dpy, DefaultRootWindow(c.dpy), &root, &parent, &kids, &n))
        for (unsigned i = 0; i < n; ++i) {
            if (kids[i] == a) ia = static_cast<int>(i);
            if (kids[i] == b) ib = static_cast<int>(i);
        }
    if (kids) XFree(kids);
    XSync(c.dpy, False);
    XSetErrorHandler(old);
    return ia >= 0 && ib >= 0 && ia > ib;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Rect> on_screen(unsigned long id) {
    Connection c;
    if (!c.dpy) return std::nullopt;
    auto old = XSetErrorHandler(ignore_errors);
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    std::optional<Rect> r;
    if (XGetGeometry(c.dpy, id, &root, &x, &y, &w, &h, &border, &depth) &&
        XTranslateCoordinates(c.dpy, id, root, 0, 0, &x, &y, &child))
        r = Rect{x, y, static_cast<int>(w), static_cast<int>(h)};
    XSync(c.dpy, False);
    XSetErrorHandler(old);
    return r;
}

// A dark pixel, as the overlay's pill is; the page in the browser behind is white.
bool dark(unsigned long rgb) {
    for (int shift : {0, 8, 16})
        if (((rgb >> shift) & 0xff) > 0x40) return false;
    return true;
}

class OverlaySeen : public OpenboxDesktopTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUp());
        speech_ = say(dir_, "noch ein satz");
    }

    void start() {
        ASSERT_NO_FATAL_FAILURE(
            start_signed_in(service_, {"zuletzt", kDictated}, program_, recorder_));
    }

    std::string log() const { return "\n--- program log ---\n" + program_->err(); }

    // The shortcut pressed until the program captures the microphone; each press waits for
    // the page as long as a page may take to load.
    bool start_dictation() {
        wait_mic_idle();
        if (!pump_until([&] { return !capturing(program_->pid()); }, 30s)) return false;
        if (!press(kDictate)) return false;
        return pump_until([&] { return capturing(program_->pid()); }, 60s);
    }

    TempHome home_;
    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::string recorder_;
    std::string speech_;
};

// Pressed at once after the shortcuts are registered: the recorder page is still loading then
// (its press is logged so), and the press still starts the capture. A start where the page was
// quicker proves nothing and is tried again.
TEST_F(OverlaySeen, APressWhileTheRecorderPageLoadsDictates) {
    bool while_loading = false;
    for (int attempt = 0; attempt < 5 && !while_loading; ++attempt) {
        SCOPED_TRACE(testing::Message() << "start " << attempt + 1);
        ASSERT_NO_FATAL_FAILURE(start());
        wait_mic_idle();
        ASSERT_TRUE(press(kDictate));
        // Told in the log either way, or not at all when the page already listened.
        const bool captured = pump_until([&] { return capturing(program_->pid()); }, 60s);
        // The log comes through a pipe: a line written before the capture may still be on its way.
        while_loading = program_->wait_for_line(
            [](const std::string& l) {
                return l.find(kHeldPress) != std::string::npos ||
                       l.find(kNotHeard) != std::string::npos;
            },
            3s);
        if (while_loading) {
            EXPECT_TRUE(captured) << "a press while the page loaded was lost" << log();
            EXPECT_TRUE(wait_for_windows([&] { return window_viewable(recorder_); }))
                << "the overlay did not show" << log();
            EXPECT_EQ(program_->count_lines(kNotHeard), 0u) << log();
        }
        // Stopped silent: no text, the overlay goes.
        if (captured) ASSERT_TRUE(press(kDictate));
        EXPECT_TRUE(wait_for_windows([&] { return !window_viewable(recorder_); })) << log();
        program_.reset();
    }
    EXPECT_TRUE(while_loading) << "every start's page listened before the press";
}

// With no window manager nothing keeps the overlay above other windows but the program itself.
// Firefox ESR covers the screen and has the keyboard, with no field focused: the paste keystroke
// goes to it, it never asks for the text, and the overlay says so. Firefox then comes in front, as
// an application raising itself does: the overlay is back above it at once (within the
// recording's own keep-visible period) and on every look after that until it hides, for about the
// notice's time.
class NoWindowManager : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display(fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)))
            << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(paint_desktop(kDesktopColour));
    }
    void SetUp() override { ASSERT_FALSE(mic_input().empty()) << "run inside scripts/testenv"; }

    TempHome home_;
    TempDir dir_;
    StandIn service_;
};

TEST_F(NoWindowManager, ANoticeIsSeenAboveABrowserForItsWholeTime) {
    std::ofstream(dir_.path() / "cover.html")
        << "<!doctype html><meta charset=utf-8><title>mxcover</title>"
           "<body style=\"margin:0;background:#fff\"><p>nothing to type into</p></body>";
    std::filesystem::create_directories(dir_.path() / "firefox");
    DesktopProgram firefox({"firefox-esr", "--new-instance", "--no-remote", "--profile",
                            (dir_.path() / "firefox").string(),
                            "file://" + (dir_.path() / "cover.html").string()});
    std::string browser;
    ASSERT_TRUE(wait_for_windows(
        [&] {
            auto r = run_command({"xdotool", "search", "--onlyvisible", "--name", "mxcover"});
            browser = r.exit_code == 0 ? r.output.substr(0, r.output.find('\n')) : "";
            return !browser.empty() || !firefox.running();
        },
        120s));
    ASSERT_FALSE(browser.empty()) << "Firefox ESR did not show its window";
    const unsigned long browser_id = std::stoul(browser);
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_command(args).exit_code == 0;
    };
    ASSERT_TRUE(xdotool({"windowmove", "--sync", browser, "0", "0", "windowsize", "--sync", browser,
                         std::to_string(kScreenWidth), std::to_string(kScreenHeight)}));
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", browser}));

    std::optional<ChildProcess> program;
    std::string recorder;
    ASSERT_NO_FATAL_FAILURE(start_signed_in(service_, {"zuletzt", kDictated}, program, recorder));
    auto log = [&] { return "\n--- program log ---\n" + program->err(); };
    wait_mic_idle();
    ASSERT_TRUE(press(kDictate));
    ASSERT_TRUE(pump_until([&] { return capturing(program->pid()); }, 60s)) << log();
    speak(say(dir_, "noch ein satz"));
    wait_mic_idle();
    ASSERT_TRUE(press(kDictate));
    ASSERT_TRUE(program->wait_for_line(kNotAsked, 60s)) << log();

    const unsigned long overlay = std::stoul(recorder, nullptr, 0);
    auto seen = [&](std::string* why) {
        const auto r = on_screen(overlay);
        if (!window_viewable(recorder) || !r) return false;
        // Left of the warning sign, 16 px above the bottom: inside the error line's pill (288 px
        // wide, centred at the bottom, rounded by 16 px) however many lines it has.
        const int x = r->x + r->width / 2 - 144 + 6, y = r->y + r->height - 16;
        const bool above = stacked_above(overlay, browser_id);
        const unsigned long pixel = screen_pixel(x, y);
        if (why)
            *why = fmt::format("{}, pixel {:06x} at ({}, {})",
                               above ? "above Firefox" : "under Firefox", pixel, x, y);
        return above && dark(pixel);
    };
    ASSERT_TRUE(pump_until([&] { return seen(nullptr); }, 5s))
        << "the notice never showed" << log();
    ASSERT_TRUE(xdotool({"windowraise", browser}));
    const auto raised = Clock::now();
    // Back in front within a keep-visible period, with time for a busy machine.
    EXPECT_TRUE(pump_until([&] { return seen(nullptr); }, 1500ms))
        << "the notice stayed under the browser" << log();
    const auto back = Clock::now();
    int looks = 0, missed = 0;
    std::string first_miss;
    auto last_seen = back;
    for (const auto end = back + 10s; Clock::now() < end && window_viewable(recorder);
         pump_for(100ms)) {
        std::string why;
        ++looks;
        if (seen(&why)) {
            last_seen = Clock::now();
        } else if (window_viewable(recorder) && ++missed == 1) {
            first_miss = why;
        }
    }
    EXPECT_EQ(missed, 0) << "out of sight on " << missed << " of " << looks << " looks, first "
                         << first_miss << log();
    EXPECT_GE(last_seen - raised, 2500ms) << "the notice showed for less than its time";
}

// What the screen shows at two points of the overlay: its corner, where only its own colour is,
// and a point of the pill between the cancel button and the meter.
struct OverlayFrame {
    unsigned long corner = 0, pill = 0;
};
std::optional<OverlayFrame> overlay_frame(Display* d, const Rect& r) {
    XImage* image =
        XGetImage(d, DefaultRootWindow(d), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    OverlayFrame f{XGetPixel(image, 4, 4) & 0xffffff,
                   XGetPixel(image, r.width / 2 - 90 + 28, r.height - 16) & 0xffffff};
    XDestroyImage(image);
    return f;
}

bool near(unsigned long a, unsigned long b) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 0xff) -
                     static_cast<int>((b >> shift) & 0xff)) > 8)
            return false;
    return true;
}

// The first dictation after a start, with no compositor: from the moment the overlay's window is
// mapped, every frame the screen shows of it is nothing yet (the desktop), the overlay's own
// colour (its page not drawn in it yet), or the overlay drawn (its colour in the corner, the pill
// in the pill); never black, a window with nothing of its own.
TEST_F(NoWindowManager, TheFirstOverlayAfterAStartIsNeverBlack) {
    std::optional<ChildProcess> program;
    std::string recorder;
    ASSERT_NO_FATAL_FAILURE(start_signed_in(service_, {"zuletzt", kDictated}, program, recorder));
    auto log = [&] { return "\n--- program log ---\n" + program->err(); };
    const unsigned long overlay = std::stoul(recorder, nullptr, 0);
    Connection c;
    ASSERT_TRUE(c.dpy);
    wait_mic_idle();
    ASSERT_TRUE(press(kDictate));
    int frames = 0, drawn = 0;
    std::string undrawn;
    for (const auto end = Clock::now() + 60s; Clock::now() < end && drawn < 50;) {
        XWindowAttributes a{};
        auto old = XSetErrorHandler(ignore_errors);
        const bool mapped = XGetWindowAttributes(c.dpy, overlay, &a) && a.map_state == IsViewable;
        XSetErrorHandler(old);
        if (!mapped) {
            if (frames) break;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto r = on_screen(overlay);
        const auto f = r ? overlay_frame(c.dpy, *r) : std::nullopt;
        if (!f) continue;
        ++frames;
        const bool nothing = near(f->corner, kDesktopColour) && near(f->pill, kDesktopColour);
        const bool whole = near(f->corner, kOpaqueColour) && near(f->pill, kPillColour);
        const bool own = near(f->corner, kOpaqueColour) && near(f->pill, kOpaqueColour);
        if (whole) ++drawn;
        if (!nothing && !whole && !own && undrawn.empty())
            undrawn =
                fmt::format("frame {}: corner {:06x}, pill {:06x}", frames, f->corner, f->pill);
    }
    EXPECT_GT(drawn, 0) << "the overlay never showed drawn in " << frames << " frames" << log();
    EXPECT_EQ(undrawn, "") << "the overlay showed something not its own" << log();
    ASSERT_TRUE(pump_until([&] { return capturing(program->pid()); }, 60s)) << log();
    ASSERT_TRUE(press(kDictate));
    EXPECT_TRUE(wait_for_windows([&] { return !window_viewable(recorder); })) << log();
}

}  // namespace
}  // namespace mx::test
