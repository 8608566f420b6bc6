// A screen made readable with the font resolution alone (Xft.dpi 192, no GDK scaling), as desktop
// settings and bare window managers do it: WebKit draws the pages twice as large, and the windows
// are twice as large to hold them, so each page lays out at its size at 96 dpi (the overlay 300 ×
// 80, the settings window 720 × 500).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "shell/windows.h"
#include "test_support.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

// The X resources as xrdb leaves them.
bool set_font_dpi(int dpi) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

struct Size {
    int width = 0, height = 0;
};

// The window's size as the X server has it.
Size server_size(const char* label) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(shell::gtk_window_for(label)));
    if (!gw) return {};
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &root, &x, &y, &w, &h, &border,
                 &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
}

// The page's viewport in its own pixels.
Size page_size(const char* label) {
    auto j =
        nlohmann::json::parse(page_js(label, "return [innerWidth, innerHeight];"), nullptr, false);
    if (!j.is_array() || j.size() != 2) return {};
    return {j[0].get<int>(), j[1].get<int>()};
}

class FontDpiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("3840x2160x24"));
        ASSERT_TRUE(set_font_dpi(192));
        start_test_app();
    }
};

TEST_F(FontDpiTest, TheWindowsHoldTheirPagesAtTheirSizeAt96Dpi) {
    struct Case {
        const char* label;
        Size page, window;
    };
    for (const Case& c :
         {Case{"recorder", {300, 80}, {600, 160}}, Case{"settings", {720, 500}, {1440, 1000}}}) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "recorder")
            ASSERT_EQ(page_js("recorder", "return (await t.invoke('show_recorder')).ok;"), "true");
        else
            shell::window_show(c.label);
        Size server, page;
        const bool agree = pump_until([&] {
            server = server_size(c.label);
            page = page_size(c.label);
            return server.width == c.window.width && server.height == c.window.height &&
                   page.width == c.page.width && page.height == c.page.height;
        });
        EXPECT_TRUE(agree) << "the window is " << server.width << "x" << server.height
                           << ", its page lays out at " << page.width << "x" << page.height;
    }
}

}  // namespace
}  // namespace mx::test
