// Xlib's `Status` macro would shadow ours: X first, then the macro goes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/chord_watch.h"
#include "shell/gdk_x_display.h"
#include "shell/x11_chord_watch.h"

namespace mx::shell {
namespace {

using On = ChordWatch::On;
using Do = ChordWatch::Do;

struct Watch {
    ChordWatch conversation;
    TakenChordHandler on_taken;
    bool installed = false;
    int xi_opcode = -1;
    std::map<unsigned, unsigned> modifier_keys;  // keycode: the Modifier bits it holds
};

Watch& watch() {
    static auto* w = new Watch;
    return *w;
}

unsigned modifier_of(KeySym sym) {
    switch (sym) {
        case XK_Shift_L:
        case XK_Shift_R:
            return kShift;
        case XK_Control_L:
        case XK_Control_R:
            return kControl;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
            return kAlt;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            return kSuper;
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch:
            return kAltGr;
        default:
            return 0;  // a lock, or a shift no shortcut names: a modifier all the same
    }
}

// Every key on a modifier, with what it holds; read as the watch starts.
std::map<unsigned, unsigned> read_modifier_keys(Display* dpy) {
    std::map<unsigned, unsigned> out;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code) out[code] |= modifier_of(XkbKeycodeToKeysym(dpy, code, 0, 0));
    }
    XFreeModifiermap(map);
    return out;
}

// Raw key events on the root window, beside whatever else this connection selects there.
void select_raw_keys(Display* dpy, bool on) {
    const Window root = DefaultRootWindow(dpy);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    int n = 0;
    if (XIEventMask* had = XIGetSelectedEvents(dpy, root, &n)) {
        for (int i = 0; i < n; ++i)
            if (had[i].deviceid == XIAllMasterDevices)
                std::memcpy(bits, had[i].mask,
                            std::min(sizeof bits, static_cast<size_t>(had[i].mask_len)));
        XFree(had);
    }
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease}) {
        if (on)
            XISetMask(bits, type);
        else
            XIClearMask(bits, type);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, root, &mask, 1);
    XFlush(dpy);
}

// The key's name as the layout in use has it with neither Shift nor AltGr.
std::optional<std::pair<Shortcut, std::string>> name_chord(Display* dpy, unsigned modifiers,
                                                           unsigned code) {
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                             code, static_cast<GdkModifierType>(0), state.group,
                                             &keyval, nullptr, nullptr, nullptr))
        return std::nullopt;
    auto name = key_name(keyval);
    if (!name) return std::nullopt;
    Shortcut chord{modifiers, gdk_keyval_to_lower(keyval)};
    if (is_typing_key(chord)) return std::nullopt;
    return std::make_pair(chord, *name);
}

// Carries out the actions; whether the event goes on to GTK.
GdkFilterReturn act(Display* dpy, const std::vector<ChordWatch::Action>& actions, int* mode) {
    Watch& w = watch();
    GdkFilterReturn out = GDK_FILTER_CONTINUE;
    for (const auto& a : actions) {
        switch (a.what) {
            case Do::watch:
                w.modifier_keys = read_modifier_keys(dpy);
                select_raw_keys(dpy, true);
                break;
            case Do::unwatch:
                select_raw_keys(dpy, false);
                break;
            case Do::taken:
                if (auto named = name_chord(dpy, a.modifiers, a.code); named && w.on_taken) {
                    auto handler = w.on_taken;  // it may end the watch
                    handler(named->first, named->second);
                }
                break;
            case Do::hide:
                out = GDK_FILTER_REMOVE;
                break;
            case Do::lose_focus:
                if (mode) *mode = NotifyNormal;  // XINotifyNormal too
                break;
        }
    }
    return out;
}

GdkFilterReturn feed(Display* dpy, ChordWatch::Event e, int* mode = nullptr) {
    return act(dpy, watch().conversation.handle(e), mode);
}

// The focus change of a grab on one of our windows, as the conversation calls it; none for any
// other, and for our own grabs (a menu of ours), which GTK follows itself.
std::optional<On> grab_focus(Display* dpy, Window window, bool in, int mode) {
    GdkDisplay* display = gdk_x11_lookup_xdisplay(dpy);
    if (!display || !gdk_x11_window_lookup_for_display(display, window)) return std::nullopt;
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    if (keyboard && gdk_display_device_is_grabbed(display, keyboard)) return std::nullopt;
    const bool grab = mode == XINotifyGrab || mode == XINotifyPassiveGrab;
    const bool ungrab = mode == XINotifyUngrab || mode == XINotifyPassiveUngrab;
    if (!in && grab) return On::focus_to_grab;
    if (in && ungrab) return On::focus_from_grab;
    if (!in && mode == XINotifyWhileGrabbed) return On::focus_moved;
    return std::nullopt;
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    Watch& w = watch();
    if (w.conversation.state() == ChordWatch::State::off) return GDK_FILTER_CONTINUE;
    auto* ev = static_cast<XEvent*>(xevent);
    Display* dpy = ev->xany.display;
    switch (ev->type) {
        case KeyPress:
            if (ev->xkey.window != DefaultRootWindow(dpy))
                feed(dpy, {On::delivered, ev->xkey.keycode});
            return GDK_FILTER_CONTINUE;
        case FocusIn:
        case FocusOut:
            if (auto on = grab_focus(dpy, ev->xfocus.window, ev->type == FocusIn, ev->xfocus.mode))
                return feed(dpy, {*on}, &ev->xfocus.mode);
            return GDK_FILTER_CONTINUE;
        case GenericEvent:
            break;
        default:
            return GDK_FILTER_CONTINUE;
    }
    XGenericEventCookie* cookie = &ev->xcookie;
    if (cookie->extension != w.xi_opcode || !cookie->data) return GDK_FILTER_CONTINUE;
    switch (cookie->evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            if (raw->flags & XIKeyRepeat) return GDK_FILTER_REMOVE;
            const auto code = static_cast<unsigned>(raw->detail);
            const auto modifier = w.modifier_keys.find(code);
            const bool pressed = cookie->evtype == XI_RawKeyPress;
            if (modifier != w.modifier_keys.end())
                feed(dpy, {pressed ? On::modifier_down : On::modifier_up, code, modifier->second});
            else
                feed(dpy, {pressed ? On::key_down : On::key_up, code});
            return GDK_FILTER_REMOVE;
        }
        case XI_KeyPress: {
            const auto* key = static_cast<const XIDeviceEvent*>(cookie->data);
            if (!(key->flags & XIKeyRepeat))
                feed(dpy, {On::delivered, static_cast<unsigned>(key->detail)});
            return GDK_FILTER_CONTINUE;
        }
        case XI_FocusIn:
        case XI_FocusOut: {
            auto* focus = static_cast<XIFocusInEvent*>(cookie->data);
            if (auto on = grab_focus(dpy, focus->event, cookie->evtype == XI_FocusIn, focus->mode))
                return feed(dpy, {*on}, &focus->mode);
            return GDK_FILTER_CONTINUE;
        }
        default:
            return GDK_FILTER_CONTINUE;
    }
}

}  // namespace

void watch_chords(TakenChordHandler on_taken) {
    Display* dpy = gdk_x_display();
    if (!dpy) return;
    Watch& w = watch();
    if (!w.installed) {
        int event = 0, error = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &w.xi_opcode, &event, &error)) return;
        gdk_window_add_filter(nullptr, on_x_event, nullptr);
        w.installed = true;
    }
    w.on_taken = std::move(on_taken);
    feed(dpy, {On::start});
}

void stop_watching_chords() {
    Display* dpy = gdk_x_display();
    if (!dpy || !watch().installed) return;
    feed(dpy, {On::stop});
    watch().on_taken = nullptr;
}

bool watching_chords() { return watch().conversation.state() != ChordWatch::State::off; }

}  // namespace mx::shell
