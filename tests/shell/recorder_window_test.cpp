// The overlay during a recording, as the X server has it, while the recorder page opens and
// closes its language picker and preset menu in many orders and at many speeds: after each
// change the window has the page's height, stands centred with its bottom edge 80 pixels above
// the screen's, and the pill shows. Under openbox, under openbox with xcompmgr, and with no
// window manager at all (the last two in child processes of this test).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../e2e/desktop_background.h"
#include "common/events.h"
#include "desktop_session.h"
#include "harness.h"
#include "keyboard.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "test_support.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

// "openbox" when unset, "compositor" (openbox and xcompmgr) or "bare" (no window manager).
constexpr const char* kDesktopVar = "MX_RECORDER_WINDOW_DESKTOP";
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;
constexpr std::uint32_t kDesktopColour = 0x3366cc;
// Behind the pill where nothing shows through: the overlay's own colour without a compositor.
constexpr std::uint32_t kOpaqueColour = 0x27272a;

std::string desktop() {
    const char* d = std::getenv(kDesktopVar);
    return d ? d : "openbox";
}

// What the X server says of a window: where it is on the screen, its size, whether it shows,
// and the size limits the program gives the window manager.
struct ServerGeometry {
    bool known = false;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool viewable = false;
    long hint_flags = 0;
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;

    std::string text() const {
        if (!known) return "unknown";
        std::string s = fmt::format("{}x{} at ({}, {}){}", width, height, x, y,
                                    viewable ? "" : ", not viewable");
        if (hint_flags & PMinSize) s += fmt::format(", min {}x{}", min_width, min_height);
        if (hint_flags & PMaxSize) s += fmt::format(", max {}x{}", max_width, max_height);
        return s;
    }
};

ServerGeometry server_geometry(unsigned long id) {
    ServerGeometry g;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return g;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    XWindowAttributes a{};
    if (XGetGeometry(d, id, &root, &x, &y, &g.width, &g.height, &border, &depth) &&
        XTranslateCoordinates(d, id, root, 0, 0, &g.x, &g.y, &child) &&
        XGetWindowAttributes(d, id, &a)) {
        g.known = true;
        g.viewable = a.map_state == IsViewable;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(d, id, &hints, &supplied)) {
            g.hint_flags = hints.flags;
            g.min_width = hints.min_width;
            g.min_height = hints.min_height;
            g.max_width = hints.max_width;
            g.max_height = hints.max_height;
        }
    }
    XCloseDisplay(d);
    return g;
}

// The page's side: its controls pressed as a click or a key would, and what it shows.
constexpr const char* kPageHelpers = R"(
if (!window.rt) {
  const q = (id) => document.querySelector(`[data-testid="${id}"]`);
  const pill = () => q("cancel-button")?.parentElement;
  const press = (el) => {
    if (!el) return false;
    for (const type of ["mousedown", "mouseup"])
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, button: 0 }));
    el.click();
    return true;
  };
  let barrier = 0;
  window.rt = {
    act(a) {
      switch (a) {
        case "P": return press(q("preset-button"));
        case "T": return press(q("translate-button"));
        case "O": return press(pill());
        case "D": return press(q("language-picker")?.querySelector("button"));
        case "C": return press(q("cancel-button"));
        case "E": {
          const to = document.activeElement ?? document.body;
          to.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
          return true;
        }
      }
      return false;
    },
    rect(id) {
      const el = id === "pill" ? pill() : q(id);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    },
    state() {
      const root = document.querySelector("[data-state]");
      return {
        state: root?.dataset.state ?? "idle",
        wanted: root ? parseFloat(root.style.height) : 0,
        inner: innerHeight,
        picker: !!q("language-picker"),
        focus: document.hasFocus(),
        pill: this.rect("pill"),
      };
    },
    // Answered once the window commands the page sent before it have been carried out: they
    // share one lane of commands, which takes them in order.
    async commandsDone() {
      await this.command("get_settings");
      return true;
    },
    // A command sent past the page's own code; resolves with the shell's reply.
    command(cmd) {
      return window.__MURMELIX_IPC__.post(
        JSON.stringify({ kind: "invoke", id: 2 ** 30 + ++barrier, cmd, args: {} }));
    },
  };
}
)";

struct PageState {
    std::string state;
    double wanted = 0;
    double inner = 0;
    bool picker = false;
    bool focus = false;
    std::optional<std::vector<double>> pill;
    std::string text;
};

std::string page(const std::string& body) {
    return page_js("recorder", std::string(kPageHelpers) + body, kPollJs);
}

std::optional<PageState> page_state() {
    const std::string text = page("return rt.state();");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    PageState s;
    s.text = text;
    s.state = j.value("state", "");
    s.wanted = j.value("wanted", 0.0);
    s.inner = j.value("inner", 0.0);
    s.picker = j.value("picker", false);
    s.focus = j.value("focus", false);
    if (j["pill"].is_array()) s.pill = j["pill"].get<std::vector<double>>();
    return s;
}

unsigned channel(std::uint32_t rgb, int shift) { return (rgb >> shift) & 0xff; }

// A pixel of the window's own content as the X server holds it, at a point of the screen:
// 0xAARRGGBB (premultiplied) on a window with an alpha channel, else 0xffRRGGBB.
std::optional<std::uint32_t> window_pixel(unsigned long id, const ServerGeometry& g, int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<std::uint32_t> pixel;
    // A window unmapped meanwhile is an error of the request, not the end of the test.
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, id, &a))
        if (XImage* image = XGetImage(d, id, x - g.x, y - g.y, 1, 1, AllPlanes, ZPixmap)) {
            const auto v = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
            pixel = a.depth == 32 ? v : (v & 0xffffff) | 0xff000000;
            XDestroyImage(image);
        }
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
    return pixel;
}

// What the screen shows of a window's pixel over `behind`: a compositor lays it over what is
// behind by its alpha; without one the X server shows its colour as it is.
std::uint32_t shown(std::uint32_t argb, std::uint32_t behind, bool composited) {
    if (!composited) return argb & 0xffffff;
    const unsigned alpha = argb >> 24;
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
        const unsigned c =
            channel(argb, shift) + (channel(behind, shift) * (255 - alpha) + 127) / 255;
        out |= std::min(c, 255u) << shift;
    }
    return out;
}

// The pill's black at 85 % over what is behind it.
bool looks_like_pill(std::uint32_t seen, std::uint32_t behind) {
    for (int shift : {0, 8, 16}) {
        const int want = static_cast<int>(channel(behind, shift) * 0.15 + 0.5);
        if (std::abs(static_cast<int>(channel(seen, shift)) - want) > 8) return false;
    }
    return true;
}

class RecorderWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display(fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)));
        ASSERT_TRUE(paint_desktop(kDesktopColour));
        if (desktop() != "bare") {
            wm_ = start_window_manager();
            ASSERT_TRUE(wm_) << "openbox did not start";
        }
        if (desktop() == "compositor") {
            compositor_ = start_compositor();
            ASSERT_TRUE(compositor_) << "xcompmgr did not start";
        }
        start_test_app();
        webkit_web_view_load_uri(shell::web_view_for("recorder"),
                                 "murmelix-app://localhost/product-recorder.html");
        start_dictation();
    }

    // A dictation started by the shortcut. The page listens to the shortcut's events once it
    // has started; until then an event is lost, so it is sent again.
    static void start_dictation() {
        ASSERT_TRUE(pump_until(
            [] {
                emit_event("hotkey:start");
                return pump_until(
                    [] { return page("return !!rt.rect('preset-button');") == "true"; },
                    std::chrono::seconds(1));
            },
            std::chrono::seconds(60)))
            << "the recorder page did not start recording";
    }

    static void TearDownTestSuite() {
        page("return rt.act('C');");
        compositor_.reset();
        wm_.reset();
    }

    static unsigned long xid() {
        return gdk_x11_window_get_xid(
            gtk_widget_get_window(GTK_WIDGET(shell::gtk_window_for("recorder"))));
    }

    // Where the overlay of the page's height belongs: centred, its bottom edge 80 above the
    // screen's, and held at that size (the user may not resize it).
    static bool in_place(const ServerGeometry& g, int height) {
        const bool held = (g.hint_flags & PMinSize) && (g.hint_flags & PMaxSize) &&
                          g.min_width == 300 && g.max_width == 300 && g.min_height == height &&
                          g.max_height == height;
        return g.known && g.viewable && g.width == 300 && static_cast<int>(g.height) == height &&
               g.x == (kScreenWidth - 300) / 2 && g.y == kScreenHeight - 80 - height && held;
    }

    // A point of the pill between its cancel button and its meter.
    static std::optional<std::pair<int, int>> pill_point(const ServerGeometry& g,
                                                         const PageState& s) {
        if (!s.pill || s.pill->size() != 4) return std::nullopt;
        const auto& p = *s.pill;
        return std::pair(g.x + static_cast<int>(p[0]) + 28,
                         g.y + static_cast<int>(p[1] + p[3] / 2));
    }

    // The pill drawn in the window, over what the window shows behind it: the desktop through
    // a compositor, else the overlay's own colour. Read from the window's content, which is what
    // the program gives the X server: xcompmgr at times keeps showing an overlay moved and
    // resized in quick succession from an old picture of it until some other window changes,
    // however often the window is drawn again.
    static bool pill_on_screen(const ServerGeometry& g, const PageState& s) {
        auto at = pill_point(g, s);
        if (!at || (*s.pill)[1] < 0 || (*s.pill)[1] + (*s.pill)[3] > s.inner) return false;
        auto pixel = window_pixel(xid(), g, at->first, at->second);
        return pixel && looks_like_pill(shown(*pixel, kDesktopColour, compositor_ != nullptr),
                                        compositor_ ? kDesktopColour : kOpaqueColour);
    }

    static bool stands_as_wanted(const PageState& s, const ServerGeometry& g) {
        const int h = static_cast<int>(s.wanted);
        return s.state == "recording" && h > 0 && in_place(g, h) &&
               static_cast<int>(s.inner) == h && pill_on_screen(g, s);
    }

    // Waits until the window stands as the page wants it, and still does once everything
    // asked before has been carried out (the page's commands, the program's X requests and the
    // window manager's answers, what the program made of them); `height`, when given, is what the
    // page must want.
    static testing::AssertionResult settles(const std::string& what,
                                            std::optional<int> height = std::nullopt) {
        std::optional<PageState> s;
        ServerGeometry g;
        auto matches = [&] {
            s = page_state();
            g = server_geometry(xid());
            return s && (!height || static_cast<int>(s->wanted) == *height) &&
                   stands_as_wanted(*s, g);
        };
        const bool ok = pump_until(
            [&] {
                if (!matches()) return false;
                page("return await rt.commandsDone();");
                if (wm_ && !window_manager_caught_up()) return false;
                // The program runs in this thread: its answers come as the loop turns.
                gdk_display_sync(gdk_display_get_default());
                pump_until([] { return !gtk_events_pending(); }, std::chrono::seconds(5));
                return matches();
            },
            std::chrono::seconds(15));
        if (ok) return testing::AssertionSuccess();
        std::string pixel = "-";
        if (auto at = s ? pill_point(g, *s) : std::nullopt)
            pixel = fmt::format("{:08x} in the window, {:06x} on the screen",
                                window_pixel(xid(), g, at->first, at->second).value_or(0),
                                screen_pixel(at->first, at->second));
        return testing::AssertionFailure()
               << what << ": the X server has the overlay " << g.text() << "; the page "
               << (s ? s->text : std::string("did not answer")) << "; pill pixel " << pixel;
    }

    // Closes whatever is open, by the page's own controls.
    static void close_all() {
        page("rt.act('E'); return true;");
        auto s = page_state();
        if (s && static_cast<int>(s->wanted) == 150) page("return rt.act('P');");
        ASSERT_TRUE(settles("with everything closed", 80));
    }

    static inline std::unique_ptr<DesktopProgram> wm_;
    static inline std::unique_ptr<DesktopProgram> compositor_;
};

// P preset button, T translation button, E Escape, O a press outside the picker (on the
// pill), D the picker's "Don't translate".
const std::vector<std::string> kSequences = {
    "TE",  "TEP",    "PTEP", "PTE",    "TP",     "PP",   "TOTE",   "PTDP",
    "TTE", "PTTEPP", "TPTE", "PTPTEP", "TETETE", "PPPP", "TDPTEP", "PTOPTE",
};

struct Pace {
    const char* name;
    int ms;  // between two presses; -1: all in one go
};
const Pace kPaces[] = {
    {"at once", -1}, {"next turn", 0}, {"20 ms apart", 20}, {"120 ms apart", 120}};

TEST_F(RecorderWindowTest, TheOverlayFollowsThePagesHeightAtAnySpeed) {
    for (int round = 0; round < 3; ++round)
        for (const auto& pace : kPaces)
            for (const auto& seq : kSequences) {
                const std::string what =
                    fmt::format("{} {} on {}, round {}", seq, pace.name, desktop(), round);
                SCOPED_TRACE(what);
                std::string js = "for (const a of " + nlohmann::json(seq).dump() + ") {";
                if (pace.ms < 0)
                    js += "rt.act(a); }";
                else
                    js += fmt::format("rt.act(a); await new Promise((r) => setTimeout(r, {})); }}",
                                      pace.ms);
                page(js + " return true;");
                EXPECT_TRUE(settles(what));
                close_all();
                if (HasFailure()) return;
            }
}

// At a person's speed, with the pointer and the keyboard: each press lands where the control
// is on the screen once the window has settled.
TEST_F(RecorderWindowTest, ClicksAndEscapeAtAPersonsSpeed) {
    auto click = [](const char* id) {
        const auto g = server_geometry(xid());
        auto r =
            nlohmann::json::parse(page(fmt::format("return rt.rect('{}');", id)), nullptr, false);
        ASSERT_TRUE(r.is_array()) << id << " is not shown";
        const double left = r[0].get<double>(), top = r[1].get<double>();
        const double width = r[2].get<double>(), height = r[3].get<double>();
        if (std::string(id) == "pill")  // between its cancel button and its meter
            click_at(g.x + static_cast<int>(left + 28), g.y + static_cast<int>(top + height / 2));
        else  // low on the button, where the picker never covers it
            click_at(g.x + static_cast<int>(left + width / 2),
                     g.y + static_cast<int>(top + height - 4));
    };
    auto escape = [] {
        ASSERT_TRUE(pump_until([] { return page_state().value_or(PageState{}).focus; }))
            << "the picker did not get the keyboard";
        ASSERT_TRUE(press(Chord{.key = "Escape"})) << "xdotool failed";
    };
    struct Step {
        const char* press;  // a control's test id, or "Escape"
        int height;         // the page's height afterwards
        const char* what;
    };
    const Step steps[] = {
        {"preset-button", 150, "preset menu open"},
        {"translate-button", 400, "picker open over the preset menu"},
        {"Escape", 150, "Escape from the picker, the preset menu still open"},
        {"preset-button", 80, "preset menu closed"},
        {"translate-button", 400, "picker open"},
        {"Escape", 80, "picker closed by Escape"},
        {"preset-button", 150, "preset menu open after the picker"},
        {"translate-button", 400, "picker open again"},
        {"pill", 150, "picker closed by a press outside it"},
        {"preset-button", 80, "preset menu closed again"},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& step : steps) {
            SCOPED_TRACE(fmt::format("round {}", round));
            if (std::string(step.press) == "Escape")
                escape();
            else
                click(step.press);
            ASSERT_TRUE(settles(step.what, step.height));
        }
}

// A show while the overlay is up keeps the height the page asked for; the next dictation
// starts at the configured height, whatever was open when the last one ended.
TEST_F(RecorderWindowTest, AShowKeepsTheHeightAndTheNextDictationStartsSmall) {
    ASSERT_EQ(page("return rt.act('P');"), "true");
    ASSERT_TRUE(settles("preset menu open", 150));
    page("return await rt.command('show_recorder');");
    EXPECT_TRUE(settles("shown again with the preset menu open", 150));

    ASSERT_EQ(page("return rt.act('T');"), "true");
    ASSERT_TRUE(settles("picker open", 400));
    ASSERT_EQ(page("return rt.act('C');"), "true");  // cancel, the picker still open
    EXPECT_TRUE(pump_until([] { return !server_geometry(xid()).viewable; }))
        << "the overlay stayed: " << server_geometry(xid()).text();
    start_dictation();
    EXPECT_TRUE(settles("the next dictation", 80));
}

// The same on the other two desktops, each a process of its own from the start.
TEST_F(RecorderWindowTest, OnTheOtherDesktops) {
    if (std::getenv(kDesktopVar)) GTEST_SKIP() << "run by the parent";
    for (const char* other : {"compositor", "bare"}) {
        SCOPED_TRACE(other);
        ::setenv(kDesktopVar, other, 1);
        auto r =
            run_command({"/proc/self/exe", "--gtest_filter=RecorderWindowTest.*-*OnTheOther*"});
        ::unsetenv(kDesktopVar);
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

}  // namespace
}  // namespace mx::test
