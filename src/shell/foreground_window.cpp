#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status

#include "shell/foreground_window.h"
#include "shell/gdk_x_display.h"

namespace mx::shell {
namespace {

// One property as bytes; none when absent or of another type.
std::optional<std::string> property(Display* dpy, Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 1 << 16, False, type, &actual, &format, &n, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    if (data && actual == type) {
        const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        out = std::string(reinterpret_cast<char*>(data), n * unit);
    }
    if (data) XFree(data);
    return out;
}

Window window_property(Display* dpy, Window w, const char* name) {
    auto v = property(dpy, w, XInternAtom(dpy, name, False), XA_WINDOW);
    if (!v || v->size() < sizeof(long)) return 0;
    return static_cast<Window>(*reinterpret_cast<const long*>(v->data()));
}

// A window manager that keeps _NET_ACTIVE_WINDOW runs: its check window names itself.
// Asked each time: window managers come and go.
bool window_manager_keeps_active_window(Display* dpy) {
    const Window check = window_property(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK");
    return check != 0 && window_property(dpy, check, "_NET_SUPPORTING_WM_CHECK") == check;
}

}  // namespace

std::optional<std::string> active_window_title() {
    Display* dpy = gdk_x_display();
    if (!dpy) return std::nullopt;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);  // the window may be gone by the time we ask
    std::optional<std::string> title;
    auto active = property(dpy, DefaultRootWindow(dpy),
                           XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    if (active && active->size() >= sizeof(long)) {
        Window w = static_cast<Window>(*reinterpret_cast<const long*>(active->data()));
        if (w != 0) {
            title = property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False),
                             XInternAtom(dpy, "UTF8_STRING", False));
            if (!title) title = property(dpy, w, XA_WM_NAME, XA_STRING);
        }
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    return title;
}

std::optional<std::pair<int, int>> pointer_position() {
    Display* dpy = gdk_x_display();
    if (!dpy) return std::nullopt;
    Window root_ret, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return std::make_pair(rx, ry);
}

std::optional<unsigned long> input_focus_window() {
    Display* dpy = gdk_x_display();
    if (!dpy) return std::nullopt;
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    if (w == PointerRoot || w == None) return std::nullopt;
    return w;
}

std::optional<unsigned long> focused_window() {
    Display* dpy = gdk_x_display();
    if (!dpy) return std::nullopt;
    if (!window_manager_keeps_active_window(dpy)) return input_focus_window();
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    const Window w = window_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (w == 0) return std::nullopt;
    return w;
}

bool window_within(unsigned long id, unsigned long ancestor) {
    Display* dpy = gdk_x_display();
    if (!dpy || id == 0) return false;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    Window w = id;
    const Window root = DefaultRootWindow(dpy);
    bool found = false;
    while (w != 0 && w != root) {
        if (w == ancestor) {
            found = true;
            break;
        }
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) break;
        if (children) XFree(children);
        w = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    return found;
}

void activate_window(unsigned long id, unsigned long time) {
    Display* dpy = gdk_x_display();
    if (!dpy) return;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);  // the window may be gone
    if (window_manager_keeps_active_window(dpy)) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = id;
        e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // on the user's behalf: the user closed what had the keyboard
        e.xclient.data.l[1] = static_cast<long>(time);
        XSendEvent(dpy, DefaultRootWindow(dpy), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        XSetInputFocus(dpy, id, RevertToParent, time);
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
}

}  // namespace mx::shell
