/*
 * Drives real pointer input into the shell's windows through XTest on GDK's default X display, so
 * WebKitGTK receives it as it would a user's. The settings window can be shown and given the
 * keyboard. For a click or a wheel turn, point_at first finds a page element's center by script,
 * converts it to screen coordinates and moves the pointer there. Each fake event is followed by
 * XSync so the server has it before the main loop is pumped.
 */
#include "page_input.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"
#include "harness.h"
#include "main_loop.h"
#include "shell/gtk_windows.h"
#include "window_focus.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mx::test {

using namespace std::chrono_literals;

void show_settings_with_keyboard() {
    GtkWindow* w = shell::gtk_window_for("settings");
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(give_keyboard(GTK_WIDGET(w))) << "the settings window did not get the keyboard";
}

namespace {

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The pointer on the middle of the page element, once it is there and holds still.
void point_at(std::string_view label, const std::string& element) {
    // The script returns "[x, y]" for the element's center in viewport pixels, or "null" when the
    // element is absent.
    const std::string middle = "const r = " + element +
                               "?.getBoundingClientRect(); return r ? [r.x + r.width / 2, "
                               "r.y + r.height / 2] : null;";
    std::string at = page_js(label, middle, kPollJs), before;
    ASSERT_TRUE(pump_until([&] {
        pump_for(50ms);
        // Each poll is compared with the one before, so the element must report the same center on
        // two reads 50 ms apart.
        before = std::exchange(at, page_js(label, middle, kPollJs));
        return at == before && at != "null" && at.front() == '[';
    })) << "no element to point at, or it does not hold still: "
        << element << " " << at;
    const json r = json::parse(at);
    GtkWidget* toplevel = GTK_WIDGET(shell::gtk_window_for(label));
    int x = 0, y = 0, wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &x, &y);
    gtk_widget_translate_coordinates(GTK_WIDGET(shell::web_view_for(label)), toplevel, 0, 0, &wx,
                                     &wy);
    Display* dpy = xdisplay();
    // The screen point is the window origin plus the web view's offset in the toplevel plus the
    // center: origin (100,50), view at (0,40) and center (200,30) give (300,120).
    XTestFakeMotionEvent(dpy, -1, x + wx + r[0].get<int>(), y + wy + r[1].get<int>(), CurrentTime);
    XSync(dpy, False);
    pump_for(30ms);
}

}  // namespace

void click_element(std::string_view label, const std::string& element) {
    ASSERT_NO_FATAL_FAILURE(point_at(label, element));
    Display* dpy = xdisplay();
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    pump_for(80ms);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

void turn_wheel_over(std::string_view label, const std::string& element, int notches) {
    ASSERT_NO_FATAL_FAILURE(point_at(label, element));
    Display* dpy = xdisplay();
    // X11 gives the wheel as buttons 4 (up) and 5 (down).
    const unsigned button = notches > 0 ? 5 : 4;
    // The count is the absolute value, so zero notches only moves the pointer.
    for (int n = notches > 0 ? notches : -notches; n > 0; --n) {
        XTestFakeButtonEvent(dpy, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        XSync(dpy, False);
        pump_for(40ms);
    }
}

}  // namespace mx::test
