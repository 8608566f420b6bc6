// Xlib's `Status` macro would shadow ours: X first, then the macro goes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

#include <fmt/format.h>

#include <memory>

#include "shell/x11_shortcuts.h"

namespace mx::shell {
namespace {

struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned mask;
    std::shared_ptr<ShortcutHandler> handler;
    bool down = false;
};

struct Service {
    std::vector<Grab> grabs;
    bool filter_installed = false;
};

Service& service() {
    static auto* s = new Service;
    return *s;
}

Display* x_display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return gdk_x11_display_get_xdisplay(d);
}

// The modifier bit that carries `keysym` (Num Lock, Scroll Lock), 0 when none does.
unsigned lock_mask(Display* dpy, KeySym keysym) {
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    if (!code) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    unsigned mask = 0;
    for (int m = 0; m < 8 && !mask; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[m * map->max_keypermod + k] == code) {
                mask = 1u << m;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

std::vector<unsigned> lock_variants(Display* dpy) {
    const unsigned locks[] = {LockMask, lock_mask(dpy, XK_Num_Lock),
                              lock_mask(dpy, XK_Scroll_Lock)};
    std::vector<unsigned> out{0};
    for (unsigned l : locks) {
        if (!l) continue;
        const size_t n = out.size();
        for (size_t i = 0; i < n; ++i) out.push_back(out[i] | l);
    }
    return out;
}

unsigned x_mask(unsigned modifiers) {
    unsigned m = 0;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kControl) m |= ControlMask;
    if (modifiers & kAlt) m |= Mod1Mask;
    if (modifiers & kSuper) m |= Mod4Mask;
    return m;
}

void ungrab(Display* dpy, const Grab& g) {
    Window root = DefaultRootWindow(dpy);
    for (unsigned v : lock_variants(dpy)) XUngrabKey(dpy, g.keycode, g.mask | v, root);
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    Display* dpy = ev->xkey.display;
    if (ev->xkey.window != DefaultRootWindow(dpy)) return GDK_FILTER_CONTINUE;
    unsigned ignored = LockMask | lock_mask(dpy, XK_Num_Lock) | lock_mask(dpy, XK_Scroll_Lock);
    const unsigned state =
        ev->xkey.state & ~ignored & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    for (size_t i = 0; i < service().grabs.size(); ++i) {
        Grab& g = service().grabs[i];
        const bool pressed = ev->type == KeyPress;
        if (g.keycode != ev->xkey.keycode) continue;
        // A release ends a shortcut that is down whatever modifiers are still held: people
        // often let go of Ctrl or Shift before the key, and the next press must not look
        // like auto-repeat.
        if (pressed ? g.mask != state : !g.down) continue;
        if (pressed == g.down) return GDK_FILTER_REMOVE;  // auto-repeat
        g.down = pressed;
        // The handler may re-register (and so replace the grab list): hold its own copy.
        auto handler = g.handler;
        Shortcut s = g.shortcut;
        if (handler && *handler) (*handler)(s, pressed);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

Status register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler) {
    Display* dpy = x_display();
    if (!dpy) return err("global shortcuts need an X11 display");
    GdkDisplay* gd = gdk_display_get_default();
    Service& svc = service();
    if (!svc.filter_installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy, True, &supported);
        gdk_window_add_filter(nullptr, on_x_event, nullptr);
        svc.filter_installed = true;
    }
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    Window root = DefaultRootWindow(dpy);
    const auto variants = lock_variants(dpy);
    for (const Shortcut& s : shortcuts) {
        const std::string name = accelerator_text(s);
        KeyCode code = XKeysymToKeycode(dpy, s.keysym);
        if (!code) return err(fmt::format("the key of {} is not on this keyboard", name));
        Grab g{s, code, x_mask(s.modifiers), shared};
        for (const Grab& other : svc.grabs)
            if (other.keycode == g.keycode && other.mask == g.mask)
                return err(fmt::format("HotKey already registered: {}", name));
        // BadAccess (another client holds the key) arrives asynchronously: trap it and sync.
        gdk_x11_display_error_trap_push(gd);
        for (unsigned v : variants)
            XGrabKey(dpy, code, g.mask | v, root, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy, False);
        int error = gdk_x11_display_error_trap_pop(gd);
        if (error) {
            gdk_x11_display_error_trap_push(gd);
            ungrab(dpy, g);
            XSync(dpy, False);
            gdk_x11_display_error_trap_pop_ignored(gd);
            if (error == BadAccess)
                return err(fmt::format("{} is already taken by another program", name));
            return err(fmt::format("the X server refused the shortcut {} (error {})", name, error));
        }
        svc.grabs.push_back(std::move(g));
    }
    return {};
}

namespace {

// Releases the grabs `drop` picks and forgets them.
void release(const std::function<bool(const Grab&)>& drop) {
    Display* dpy = x_display();
    auto& grabs = service().grabs;
    if (dpy) {
        GdkDisplay* gd = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gd);
        for (const Grab& g : grabs)
            if (drop(g)) ungrab(dpy, g);
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
    }
    std::erase_if(grabs, drop);
}

}  // namespace

Status unregister_all_shortcuts() {
    release([](const Grab&) { return true; });
    return {};
}

Status unregister_shortcut(const Shortcut& shortcut) {
    release([&](const Grab& g) { return g.shortcut == shortcut; });
    return {};
}

std::vector<Shortcut> registered_shortcuts() {
    std::vector<Shortcut> out;
    for (const Grab& g : service().grabs) out.push_back(g.shortcut);
    return out;
}

}  // namespace mx::shell
