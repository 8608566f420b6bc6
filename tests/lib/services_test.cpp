// Window and system commands and the shell services the pages call, over the real X server:
// recorder placement, the active window's title, the clipboard, launch at login.
#include <gtest/gtest.h>

#include <future>

#include "gtk_fixture.h"
#include "lib/window_commands.h"
#include "shell/autostart_service.h"
#include "shell/plugins/plugins.h"
#include "test_support.h"

// Last: Xlib's macros (None, Status) break the headers above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on
#undef Status

namespace mx {
namespace {

using namespace std::chrono_literals;

// Calls a plugin command and turns the loop until it is answered.
std::pair<bool, ordered_json> call_plugin(const shell::Plugin& p, const std::string& command,
                                          json args = json::object()) {
    std::optional<std::pair<bool, ordered_json>> got;
    shell::PluginCall call;
    call.plugin = p.name;
    call.command = command;
    call.args = std::move(args);
    call.window_label = "settings";
    // The reply writes into got by reference, so it must be answered or dropped before this frame
    // returns; got stays empty until the plugin answers, and a call that never answers comes back
    // as false with "no answer".
    call.reply =
        std::make_shared<shell::Reply>([&](bool ok, const ordered_json& v) { got.emplace(ok, v); });
    p.handle(call);
    // Releases this frame's share of the reply before waiting, so what stays alive is only what
    // the plugin kept of it.
    call.reply.reset();
    EXPECT_TRUE(test::pump_until([&] { return got.has_value(); })) << command;
    return got.value_or(std::make_pair(false, ordered_json("no answer")));
}

TEST(RecorderPlacementTest, MonitorChoiceAndScale) {
    const MonitorInfo left{0, 0, 1920, 1080, 1.0};
    const MonitorInfo right{1920, 0, 2880, 1620, 1.5};
    struct Case {
        const char* what;
        int cx, cy;
        std::vector<MonitorInfo> list;
        std::optional<MonitorInfo> primary;
        std::optional<std::pair<double, double>> want;
    };
    // Expected points are in logical pixels: on the left monitor (1920 - 300)/2 = 810 across and
    // 1080 - 160 = 920 down; the right one is 2880/1.5 = 1920 by 1620/1.5 = 1080 logical, so its y
    // is also 920.
    const Case cases[] = {
        {"cursor on the left one", 100, 100, {left, right}, left, {{810, 920}}},
        // 1920/1.5 + (1920 - 300)/2, 1080 - 160
        {"right half of the scaled one", 4700, 1500, {left, right}, left, {{2090, 920}}},
        {"its left edge belongs to it", 1920, 0, {left, right}, left, {{2090, 920}}},
        {"outside all: the primary", -5, 5000, {left, right}, right, {{2090, 920}}},
        {"outside all, no primary: the first",
         99999,
         0,
         {right, left},
         std::nullopt,
         {{2090, 920}}},
        {"no monitors", 0, 0, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = recorder_position(c.cx, c.cy, c.list, c.primary);
        ASSERT_EQ(p.has_value(), c.want.has_value()) << c.what;
        if (!p) continue;
        EXPECT_DOUBLE_EQ(p->x, c.want->first) << c.what;
        EXPECT_DOUBLE_EQ(p->y, c.want->second) << c.what;
        // Every expected x on the right monitor is 2090 and every one on the left is 810, so x
        // above 1900 tells which monitor's scale should come back.
        EXPECT_DOUBLE_EQ(p->scale, p->x > 1900 ? 1.5 : 1.0) << c.what;
    }
    EXPECT_EQ(get_platform_key(), "linux-x86_64");
}

TEST(FrontmostAppTest, TitleOfTheActiveWindowOrUnknown) {
    test::start_gtk();
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window root = DefaultRootWindow(dpy);
    Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    Window w = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    // Surrounding spaces and a trailing newline around a multi-byte UTF-8 character: the expected
    // answer is trimmed with the inner bytes kept.
    const std::string title = "  Notizen \xe2\x80\x94 Editor \n";
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False),
                    XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Writes _NET_ACTIVE_WINDOW on the root as one 32-bit window value; XSync makes the change
    // reach the server before get_frontmost_app reads it.
    auto set_active = [&](Window v) {
        long value = static_cast<long>(v);
        XChangeProperty(dpy, root, active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
        XSync(dpy, False);
    };
    set_active(w);
    EXPECT_EQ(get_frontmost_app(), "Notizen \xe2\x80\x94 Editor");
    // Only the old-style name, with bytes that are not UTF-8.
    XDeleteProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False));
    XStoreName(dpy, w, "Term\xff");
    XSync(dpy, False);
    // The invalid 0xff byte comes back as the UTF-8 replacement character rather than dropping the
    // title.
    EXPECT_EQ(get_frontmost_app(), "Term\xef\xbf\xbd");
    // A name of only spaces counts as no name.
    XStoreName(dpy, w, "   ");
    XSync(dpy, False);
    EXPECT_EQ(get_frontmost_app(), "Unknown");
    // Window 0 means no active window at all.
    set_active(0);
    EXPECT_EQ(get_frontmost_app(), "Unknown");
    XDestroyWindow(dpy, w);
    // The property now names a destroyed window, so reading its title must fail and fall back.
    set_active(w);  // a window that is gone
    EXPECT_EQ(get_frontmost_app(), "Unknown");
    // Removes the property so later tests start with no active window.
    XDeleteProperty(dpy, root, active);
    XSync(dpy, False);
}

TEST(ClipboardTest, TextRoundTripThroughTheDesktopClipboard) {
    test::start_gtk();
    auto p = shell::clipboard_plugin();
    // Non-ASCII letters and a newline check that the text comes back byte for byte.
    auto w = call_plugin(p, "write_text", {{"text", "Grüße aus Köln\nzweite Zeile"}});
    EXPECT_TRUE(w.first);
    auto r = call_plugin(p, "read_text");
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, "Grüße aus Köln\nzweite Zeile");
    // A number where text is expected is refused, and read_image is expected to fail here.
    EXPECT_FALSE(call_plugin(p, "write_text", {{"text", 5}}).first);
    EXPECT_FALSE(call_plugin(p, "read_image").first);
}

TEST(AutostartTest, EntryWrittenReadBackAndRemoved) {
    test::TempHome home;
    // Without XDG_CONFIG_HOME the entry must land under the temporary home's .config.
    unsetenv("XDG_CONFIG_HOME");
    test::start_gtk();
    auto p = shell::autostart_plugin({"--autostart"});
    // is_enabled answers with a bare JSON boolean, compared directly.
    EXPECT_EQ(call_plugin(p, "is_enabled").second, false);
    EXPECT_TRUE(call_plugin(p, "enable").first);
    EXPECT_EQ(call_plugin(p, "is_enabled").second, true);
    const auto file = home.path() / ".config/autostart/murmelix.desktop";
    EXPECT_EQ(shell::autostart_entry_path(), file);
    const std::string text = test::read_text(file);
    // The Exec line must name the running binary as /proc/self/exe resolves it, with each argument
    // quoted.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("\nExec=\"" + exe + "\" \"--autostart\"\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_TRUE(call_plugin(p, "disable").first);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(call_plugin(p, "is_enabled").second, false);
    // Disabling when no entry exists still succeeds.
    EXPECT_TRUE(call_plugin(p, "disable").first);  // already off

    // Characters the Exec line reserves are escaped inside the quotes.
    EXPECT_EQ(shell::autostart_entry("/opt/my \"app\"/$x\\murmelix%", {"--autostart"})
                      .find("Exec=\"/opt/my \\\\\"app\\\\\"/\\\\$x\\\\\\\\murmelix%%\" "
                            "\"--autostart\"\n") != std::string::npos,
              true);
}

}  // namespace
}  // namespace mx
