// Xlib's `Status` macro would shadow ours: X first, then the macro goes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <linux/input-event-codes.h>
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "shell/gdk_x_display.h"
#include "shell/x11_shortcuts.h"

namespace mx::shell {
namespace {

// One passive grab on the root window: a key with one exact set of modifier bits.
struct KeyGrab {
    KeyCode code;
    unsigned mask;
    bool operator==(const KeyGrab&) const = default;
};

struct Grab {
    Shortcut shortcut;
    // The presses that make it: each key giving its keysym, with the shortcut's modifiers and
    // those the key's level needs; each grabbed.
    std::vector<KeyGrab> keys;
    std::vector<KeyGrab> held;  // exactly what was grabbed, to be released the same way
    std::shared_ptr<ShortcutHandler> handler;
    KeyCode down = 0;  // the key of a press not yet released
    // Why it holds no key now (empty while grabbed), and whether that is for want of its key.
    std::string waiting;
    bool keyless = false;
    // The keys it was put on when registered, and whether it is on others now: it follows its
    // key's label to another key when the layout or the group in use changes.
    std::vector<KeyCode> home;
    bool moved = false;
};

struct Service {
    std::vector<Grab> grabs;  // every wanted shortcut, grabbed or waiting
    std::function<void()> on_waiting_changed;
    bool installed = false;
    guint retry_timer = 0;  // while a shortcut waits for another program to let its key go
    bool aside = false;     // no key grabbed while a capture waits for a chord
    int xkb_event = 0;      // the X keyboard extension's event type, 0 without it
    guint group_idle = 0;   // the shortcuts follow a change of the group in use
};

// How often a key another program holds is tried again: soon enough after it lets go that a
// person pressing the shortcut then finds it working.
constexpr guint kRetryMs = 500;

Service& service() {
    static auto* s = new Service;
    return *s;
}

// A key that gives a keysym, and the modifiers (X bits) that choose the level it is on: Shift
// for "!" on a us layout's 1 key, AltGr for "@" on a German Q.
struct KeyAt {
    KeyCode code;
    unsigned level_mask;
};

bool is_keypad(unsigned long keysym) { return keysym >= XK_KP_Space && keysym <= XK_KP_9; }

unsigned altgr_mask();

// The keypad's keys that shortcuts name by their places ("NumpadDecimal"), as evdev numbers:
// what they give depends on the layout (the decimal key gives KP_Separator on a German layout)
// and Num Lock, and the keysym of a place may sit on another key (the ABNT2 keyboard's extra
// keypad key gives KP_Decimal), which a keyboard may not even have.
struct KeypadPlace {
    unsigned long keysym;
    int evdev;
};
constexpr KeypadPlace kKeypadPlaces[] = {
    {XK_KP_0, KEY_KP0},
    {XK_KP_1, KEY_KP1},
    {XK_KP_2, KEY_KP2},
    {XK_KP_3, KEY_KP3},
    {XK_KP_4, KEY_KP4},
    {XK_KP_5, KEY_KP5},
    {XK_KP_6, KEY_KP6},
    {XK_KP_7, KEY_KP7},
    {XK_KP_8, KEY_KP8},
    {XK_KP_9, KEY_KP9},
    {XK_KP_Add, KEY_KPPLUS},
    {XK_KP_Subtract, KEY_KPMINUS},
    {XK_KP_Multiply, KEY_KPASTERISK},
    {XK_KP_Divide, KEY_KPSLASH},
    {XK_KP_Decimal, KEY_KPDOT},
    {XK_KP_Separator, KEY_KPCOMMA},
    {XK_KP_Enter, KEY_KPENTER},
    {XK_KP_Equal, KEY_KPEQUAL},
};

// The key at the keypad place that `keysym` names, when the keyboard has such a keycode.
std::optional<KeyCode> keypad_place(unsigned long keysym) {
    const auto p = std::find_if(std::begin(kKeypadPlaces), std::end(kKeypadPlaces),
                                [&](const KeypadPlace& k) { return k.keysym == keysym; });
    if (p == std::end(kKeypadPlaces)) return std::nullopt;
    Display* dpy = gdk_x_display();
    int min = 0, max = 0;
    if (dpy) XDisplayKeycodes(dpy, &min, &max);
    const int code = p->evdev + 8;
    if (code < min || code > max) return std::nullopt;
    return static_cast<KeyCode>(code);
}

// The keyboard's group in use now (which of several layouts types), 0 when unknown.
int active_group() {
    Display* dpy = gdk_x_display();
    XkbStateRec state{};
    if (!dpy || XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
}

// Every key that gives `keysym` on the lowest level that has it, in the group in use when that
// has it, else in the first group that has it (us,ru with Russian in use: the us letters): the
// key a person presses for it, and any other carrying it (media keys come on
// several). A key that gives it only on a higher level than another key is that key's
// shortcut: the Play key's second level is Pause, and a shortcut on Pause must not take the
// Play key. A keypad key is that key whatever Num Lock chooses (a lock, ignored by the grabs).
// GDK's keymap follows the server's mapping changes.
std::vector<KeyAt> keys_of(unsigned long keysym) {
    if (auto code = keypad_place(keysym)) return {{*code, 0}};
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(keymap, static_cast<guint>(keysym), &keys, &n);
    const int active = active_group();
    int group = -1;
    for (gint i = 0; i < n; ++i)
        if (keys[i].keycode <= 255 && keys[i].group == active) group = active;
    for (gint i = 0; i < n && group != active; ++i)
        if (keys[i].keycode <= 255 && (group < 0 || keys[i].group < group)) group = keys[i].group;
    int level = -1;
    for (gint i = 0; i < n; ++i)
        if (keys[i].keycode <= 255 && keys[i].group == group &&
            (level < 0 || keys[i].level < level))
            level = keys[i].level;
    const bool keypad = is_keypad(keysym);
    const unsigned choices[] = {0, ShiftMask, altgr_mask(), ShiftMask | altgr_mask()};
    std::vector<KeyAt> out;
    for (gint i = 0; i < n; ++i) {
        if (keys[i].keycode > 255 || keys[i].group != group) continue;
        const auto code = static_cast<KeyCode>(keys[i].keycode);
        if (keypad) {
            out.push_back({code, 0});
            continue;
        }
        if (keys[i].level != level) continue;
        for (unsigned mask : choices) {
            guint got = 0;
            if (gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode,
                                                    static_cast<GdkModifierType>(mask), group, &got,
                                                    nullptr, nullptr, nullptr) &&
                got == keysym) {
                out.push_back({code, mask});
                break;
            }
        }
    }
    g_free(keys);
    std::sort(out.begin(), out.end(),
              [](const KeyAt& a, const KeyAt& b) { return a.code < b.code; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const KeyAt& a, const KeyAt& b) { return a.code == b.code; }),
              out.end());
    return out;
}

// The modifier bit that carries `keysym` (Num Lock, Scroll Lock), 0 when none does.
unsigned lock_mask(Display* dpy, KeySym keysym) {
    std::vector<KeyCode> codes;
    for (const KeyAt& k : keys_of(keysym)) codes.push_back(k.code);
    if (codes.empty()) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    unsigned mask = 0;
    for (int m = 0; m < 8 && !mask; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (std::find(codes.begin(), codes.end(),
                          map->modifiermap[m * map->max_keypermod + k]) != codes.end()) {
                mask = 1u << m;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

// The lock modifiers a press may carry besides the shortcut's own, and their combinations, and
// the bit AltGr sets; read anew when the mapping changes.
struct Locks {
    unsigned ignored = LockMask;
    std::vector<unsigned> variants{0};
    unsigned altgr = Mod5Mask;
};

Locks& locks() {
    static Locks l;
    return l;
}

unsigned altgr_mask() { return locks().altgr; }

void read_locks(Display* dpy) {
    const unsigned each[] = {LockMask, lock_mask(dpy, XK_Num_Lock), lock_mask(dpy, XK_Scroll_Lock)};
    const unsigned altgr = lock_mask(dpy, XK_ISO_Level3_Shift);
    Locks l{0, {0}, altgr ? altgr : unsigned{Mod5Mask}};
    for (unsigned m : each) {
        if (!m || (l.ignored & m)) continue;
        l.ignored |= m;
        const size_t n = l.variants.size();
        for (size_t i = 0; i < n; ++i) l.variants.push_back(l.variants[i] | m);
    }
    locks() = std::move(l);
}

unsigned x_mask(unsigned modifiers) {
    unsigned m = 0;
    if (modifiers & kShift) m |= ShiftMask;
    if (modifiers & kControl) m |= ControlMask;
    if (modifiers & kAlt) m |= Mod1Mask;
    if (modifiers & kSuper) m |= Mod4Mask;
    if (modifiers & kAltGr) m |= locks().altgr;
    return m;
}

// The presses that make `s` on the keyboard now; none when no key gives its keysym.
std::vector<KeyGrab> presses_of(const Shortcut& s) {
    std::vector<KeyGrab> out;
    for (const KeyAt& k : keys_of(s.keysym))
        out.push_back({k.code, x_mask(s.modifiers) | k.level_mask});
    return out;
}

void ungrab(Display* dpy, Grab& g) {
    for (const KeyGrab& k : g.held) XUngrabKey(dpy, k.code, k.mask, DefaultRootWindow(dpy));
    g.held.clear();
}

// Grabs one key in every lock variant; the X server's error, 0 when it took them all. A
// refusal (BadAccess: another client holds it) arrives asynchronously: trapped and synced.
int grab_key(Display* dpy, Grab& g, const KeyGrab& press) {
    GdkDisplay* gd = gdk_display_get_default();
    std::vector<KeyGrab> keys;
    for (unsigned v : locks().variants) keys.push_back({press.code, press.mask | v});
    gdk_x11_display_error_trap_push(gd);
    for (const KeyGrab& k : keys)
        XGrabKey(dpy, k.code, k.mask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    const int error = gdk_x11_display_error_trap_pop(gd);
    if (error) {
        gdk_x11_display_error_trap_push(gd);
        for (const KeyGrab& k : keys) XUngrabKey(dpy, k.code, k.mask, DefaultRootWindow(dpy));
        XSync(dpy, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return error;
    }
    g.held.insert(g.held.end(), keys.begin(), keys.end());
    return 0;
}

std::string refusal(const Shortcut& s, int error) {
    const std::string name = accelerator_text(s);
    if (error == BadAccess) return refusal_text(Refused::taken, name);
    return fmt::format("the X server refused the shortcut {} (error {})", name, error);
}

// Grabs the shortcut with the presses of `presses`: the first must be had, the others are
// taken where they can be. A press another of ours holds is left to it. The refusal of the
// first, or none.
std::optional<std::string> grab_keys(Display* dpy, Grab& g, const std::vector<KeyGrab>& presses,
                                     const std::vector<Grab>& others) {
    g.keys.clear();
    for (const KeyGrab& press : presses) {
        const bool ours = std::any_of(others.begin(), others.end(), [&](const Grab& o) {
            return &o != &g && std::find(o.keys.begin(), o.keys.end(), press) != o.keys.end();
        });
        const int error = ours ? 0 : grab_key(dpy, g, press);
        if (press == presses.front() && ours)
            return refusal_text(Refused::is_registered, accelerator_text(g.shortcut));
        if (press == presses.front() && error) return refusal(g.shortcut, error);
        if (!ours && !error) g.keys.push_back(press);
    }
    return std::nullopt;
}

// The keys of `presses`, each once.
std::vector<KeyCode> codes_of(const std::vector<KeyGrab>& presses) {
    std::vector<KeyCode> out;
    for (const KeyGrab& k : presses) out.push_back(k.code);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Notes whether `g`, grabbed with `presses`, is on none of the keys it was registered on (a key
// that gives its keysym besides them, as a media key on a second keyboard's key, moves nothing);
// logs and answers a change.
bool note_keys(Grab& g, const std::vector<KeyGrab>& presses) {
    const std::vector<KeyCode> now = codes_of(presses);
    if (g.home.empty()) g.home = now;
    const bool moved = std::none_of(now.begin(), now.end(), [&](KeyCode k) {
        return std::binary_search(g.home.begin(), g.home.end(), k);
    });
    if (moved == g.moved) return false;
    g.moved = moved;
    const std::string name = accelerator_text(g.shortcut);
    if (moved)
        log_line("[hotkeys] " + refusal_text(Refused::moved, name));
    else
        logf("[hotkeys] {} is back on its key", name);
    return true;
}

std::string keyless_text(const Shortcut& s, bool any_more) {
    return refusal_text(any_more ? Refused::keyless_now : Refused::keyless, accelerator_text(s));
}

// Grabs `g` with `presses` (those that make it now, none when no key gives its keysym) or lets
// it wait with the reason. Logs and answers whether that changed its state.
bool settle(Display* dpy, Grab& g, const std::vector<KeyGrab>& presses,
            const std::vector<Grab>& all) {
    const bool was_waiting = !g.waiting.empty();
    const bool keyless = presses.empty();
    std::optional<std::string> error =
        keyless ? keyless_text(g.shortcut, !was_waiting) : grab_keys(dpy, g, presses, all);
    if (!error) {
        if (was_waiting)
            logf("[hotkeys] {} is grabbed again: {}", accelerator_text(g.shortcut),
                 g.keyless ? "its key is on this keyboard again" : "no other program holds it now");
        g.waiting.clear();
        g.keyless = false;
        const bool moved = note_keys(g, presses);
        return was_waiting || moved;
    }
    // Still waiting for the same reason: the first text stays, and is not logged again.
    if (was_waiting && g.keyless == keyless) return false;
    log_line("[hotkeys] " + *error);
    g.waiting = *error;
    g.keyless = keyless;
    return true;
}

// Releases every grab; each shortcut stays wanted, to be settled anew.
void let_go_of_every_key(Display* dpy) {
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    for (Grab& g : service().grabs) {
        ungrab(dpy, g);
        g.keys.clear();
        g.down = 0;
    }
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gd);
}

void waiting_changed() {
    if (service().on_waiting_changed) service().on_waiting_changed();
}

gboolean retry_tick(gpointer);

// Starts the retries while a shortcut waits for a key another program holds; one whose key is
// not on the keyboard waits for a keyboard change instead.
void keep_retrying() {
    Service& svc = service();
    const bool refused = std::any_of(svc.grabs.begin(), svc.grabs.end(), [](const Grab& g) {
        return !g.waiting.empty() && !g.keyless;
    });
    if (refused && !svc.retry_timer) svc.retry_timer = g_timeout_add(kRetryMs, retry_tick, nullptr);
}

gboolean retry_tick(gpointer) {
    service().retry_timer = 0;
    retry_waiting_shortcuts();  // arms the next tick while one still waits
    return G_SOURCE_REMOVE;
}

// The keyboard mapping changed (another layout, a key remapped): each shortcut moves to the
// keys that now give its keysym, and each waiting one is tried again. One whose key is gone or
// held by another program there waits for a later change.
void regrab(GdkKeymap*, gpointer) {
    Display* dpy = gdk_x_display();
    if (!dpy) return;
    Service& svc = service();
    const Locks before = locks();
    read_locks(dpy);
    if (svc.aside) return;  // the grabs are made anew on the keyboard of then
    bool moved = locks().ignored != before.ignored || locks().altgr != before.altgr;
    std::vector<std::vector<KeyGrab>> wanted;
    for (const Grab& g : svc.grabs) {
        wanted.push_back(presses_of(g.shortcut));  // AltGr may sit on another bit now
        if (wanted.back() != g.keys || !g.waiting.empty()) moved = true;
    }
    if (!moved) return;
    let_go_of_every_key(dpy);
    bool changed = false;
    for (size_t i = 0; i < svc.grabs.size(); ++i)
        changed |= settle(dpy, svc.grabs[i], wanted[i], svc.grabs);
    keep_retrying();
    if (changed) waiting_changed();
}

// Another group in use (us,de with a key that toggles them): the shortcuts follow their keys'
// labels there, as at a change of the layout.
void group_changed() {
    Service& svc = service();
    if (svc.group_idle) return;
    svc.group_idle = g_idle_add(
        [](gpointer) -> gboolean {
            service().group_idle = 0;
            regrab(nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* ev = static_cast<XEvent*>(xevent);
    if (service().xkb_event && ev->type == service().xkb_event) {
        const auto* xkb = reinterpret_cast<const XkbEvent*>(ev);
        if (xkb->any.xkb_type == XkbStateNotify && (xkb->state.changed & XkbGroupStateMask))
            group_changed();
        return GDK_FILTER_CONTINUE;
    }
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    Display* dpy = ev->xkey.display;
    if (ev->xkey.window != DefaultRootWindow(dpy)) return GDK_FILTER_CONTINUE;
    const unsigned state = ev->xkey.state & ~locks().ignored &
                           (ShiftMask | ControlMask | Mod1Mask | Mod4Mask | locks().altgr);
    const auto code = static_cast<KeyCode>(ev->xkey.keycode);
    const bool pressed = ev->type == KeyPress;
    for (Grab& g : service().grabs) {
        // A release ends a shortcut that is down whatever modifiers are still held: people
        // often let go of Ctrl or Shift before the key, and the next press must not look
        // like auto-repeat.
        const bool mine =
            pressed ? std::find(g.keys.begin(), g.keys.end(), KeyGrab{code, state}) != g.keys.end()
                    : g.down == code;
        if (!mine) continue;
        if (pressed && g.down) return GDK_FILTER_REMOVE;  // auto-repeat
        g.down = pressed ? code : 0;
        // The handler may re-register (and so replace the grab list): hold its own copy.
        auto handler = g.handler;
        Shortcut s = g.shortcut;
        if (handler && *handler) (*handler)(s, pressed);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

Status register_shortcuts(const std::vector<Shortcut>& shortcuts, ShortcutHandler handler,
                          WhenRefused when_refused) {
    Display* dpy = gdk_x_display();
    if (!dpy) return err("global shortcuts need an X11 display");
    Service& svc = service();
    if (!svc.installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy, True, &supported);
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(dpy, &opcode, &svc.xkb_event, &error, &major, &minor))
            XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                                  XkbGroupStateMask);
        else
            svc.xkb_event = 0;
        gdk_window_add_filter(nullptr, on_x_event, nullptr);
        g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                         G_CALLBACK(regrab), nullptr);
        read_locks(dpy);
        svc.installed = true;
    }
    auto shared = std::make_shared<ShortcutHandler>(std::move(handler));
    Status first = {};
    for (const Shortcut& s : shortcuts) {
        const std::vector<KeyGrab> presses = presses_of(s);
        Grab g{s, {}, {}, shared, 0, {}, false, codes_of(presses), false};
        std::optional<std::string> error =
            presses.empty() ? keyless_text(s, false) : grab_keys(dpy, g, presses, svc.grabs);
        if (error && when_refused == WhenRefused::fail) return err(*error);
        if (error) {
            g.waiting = *error;
            g.keyless = presses.empty();
            if (first) first = err(*error);
        }
        svc.grabs.push_back(std::move(g));
    }
    keep_retrying();
    return first;
}

void retry_waiting_shortcuts() {
    Display* dpy = gdk_x_display();
    Service& svc = service();
    if (!dpy || svc.aside) return;
    bool changed = false;
    for (Grab& g : svc.grabs)
        if (!g.waiting.empty()) changed |= settle(dpy, g, presses_of(g.shortcut), svc.grabs);
    keep_retrying();
    if (changed) waiting_changed();
}

void step_aside(bool aside) {
    Display* dpy = gdk_x_display();
    Service& svc = service();
    if (!dpy || svc.aside == aside) return;
    svc.aside = aside;
    if (aside) return let_go_of_every_key(dpy);
    // Another program may have taken a key meanwhile: that shortcut waits for it as at start.
    bool changed = false;
    for (Grab& g : svc.grabs) changed |= settle(dpy, g, presses_of(g.shortcut), svc.grabs);
    keep_retrying();
    if (changed) waiting_changed();
}

std::optional<std::string> shortcut_moved(const Shortcut& shortcut) {
    for (const Grab& g : service().grabs)
        if (g.shortcut == shortcut && g.waiting.empty() && g.moved)
            return refusal_text(Refused::moved, accelerator_text(g.shortcut));
    return std::nullopt;
}

void take_keys_as_home(const Shortcut& shortcut) {
    for (Grab& g : service().grabs)
        if (g.shortcut == shortcut && g.waiting.empty()) {
            g.home = codes_of(presses_of(g.shortcut));
            g.moved = false;
        }
}

std::optional<std::string> shortcut_waiting(const Shortcut& shortcut) {
    for (const Grab& g : service().grabs)
        if (g.shortcut == shortcut && !g.waiting.empty()) return g.waiting;
    return std::nullopt;
}

void on_waiting_changed(std::function<void()> listener) {
    service().on_waiting_changed = std::move(listener);
}

namespace {

// The keys a page's key event names by their place ("Digit5", "KeyQ"), as evdev numbers: on
// X, a keycode is the evdev number plus 8, and WebKitGTK names the keys by their keycodes.
struct KeyPlace {
    const char* code;
    int evdev;
};
constexpr KeyPlace kKeyPlaces[] = {
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Digit0", KEY_0},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"KeyQ", KEY_Q},
    {"KeyW", KEY_W},
    {"KeyE", KEY_E},
    {"KeyR", KEY_R},
    {"KeyT", KEY_T},
    {"KeyY", KEY_Y},
    {"KeyU", KEY_U},
    {"KeyI", KEY_I},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"KeyA", KEY_A},
    {"KeyS", KEY_S},
    {"KeyD", KEY_D},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Backquote", KEY_GRAVE},
    {"Backslash", KEY_BACKSLASH},
    {"KeyZ", KEY_Z},
    {"KeyX", KEY_X},
    {"KeyC", KEY_C},
    {"KeyV", KEY_V},
    {"KeyB", KEY_B},
    {"KeyN", KEY_N},
    {"KeyM", KEY_M},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"Space", KEY_SPACE},
    {"Tab", KEY_TAB},
    {"Enter", KEY_ENTER},
    {"Backspace", KEY_BACKSPACE},
    {"Escape", KEY_ESC},
    // Shift changes what some media keys give: Shift and the Play key give Pause.
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE},
    // Where layouts put their level shifts (Neo: Caps Lock and the key beside Return for the
    // third level, the key beside the left Shift and the right Alt for the fifth).
    {"CapsLock", KEY_CAPSLOCK},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ContextMenu", KEY_COMPOSE},
    {"ControlRight", KEY_RIGHTCTRL},
};

// The modifier that a level shift's keysym is: AltGr for the third level, and the fifth's.
std::optional<std::string> level_shift_name(guint keyval) {
    switch (keyval) {
        case XK_ISO_Level3_Shift:
        case XK_ISO_Level3_Latch:
        case XK_ISO_Level3_Lock:
            return "AltGr";
        case XK_ISO_Level5_Shift:
        case XK_ISO_Level5_Latch:
        case XK_ISO_Level5_Lock:
            return "Level5";
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> key_name_at(std::string_view code) {
    Display* dpy = gdk_x_display();
    if (!dpy) return std::nullopt;
    const auto place = std::find_if(std::begin(kKeyPlaces), std::end(kKeyPlaces),
                                    [&](const KeyPlace& p) { return code == p.code; });
    if (place == std::end(kKeyPlaces)) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                             static_cast<guint>(place->evdev + 8),
                                             static_cast<GdkModifierType>(0), state.group, &keyval,
                                             nullptr, nullptr, nullptr))
        return std::nullopt;
    if (auto shift = level_shift_name(keyval)) return shift;
    return key_name(keyval);
}

namespace {

// Releases the grabs `drop` picks and forgets them.
void release(const std::function<bool(const Grab&)>& drop) {
    Display* dpy = gdk_x_display();
    auto& grabs = service().grabs;
    if (dpy) {
        GdkDisplay* gd = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gd);
        for (Grab& g : grabs)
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
    for (const Grab& g : service().grabs)
        if (g.waiting.empty()) out.push_back(g.shortcut);
    return out;
}

}  // namespace mx::shell
