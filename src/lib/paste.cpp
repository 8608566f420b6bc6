#include "lib/paste.h"

#include <dlfcn.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "shell/clipboard_service.h"
#include "shell/main_thread.h"

namespace mx {
namespace {

// libxcb and its XTest part, loaded when first needed: the program needs them only for
// pasting, and a session without them still runs (pasting then fails with its message).
struct Xcb {
    decltype(&xcb_connect) connect;
    decltype(&xcb_connection_has_error) has_error;
    decltype(&xcb_disconnect) disconnect;
    decltype(&xcb_get_setup) get_setup;
    decltype(&xcb_setup_roots_iterator) roots;
    decltype(&xcb_get_extension_data) extension_data;
    decltype(&xcb_get_keyboard_mapping) keyboard_mapping;
    decltype(&xcb_get_keyboard_mapping_reply) keyboard_mapping_reply;
    decltype(&xcb_get_keyboard_mapping_keysyms) keysyms;
    decltype(&xcb_request_check) request_check;
    decltype(&xcb_query_keymap) query_keymap;
    decltype(&xcb_query_keymap_reply) query_keymap_reply;
    decltype(&xcb_get_input_focus) input_focus;
    decltype(&xcb_get_input_focus_reply) input_focus_reply;
    decltype(&xcb_query_pointer) query_pointer;
    decltype(&xcb_query_pointer_reply) query_pointer_reply;
    decltype(&xcb_test_fake_input_checked) fake_input;
    xcb_extension_t* xtest;
};

template <class F>
bool bind(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

const Xcb* load_xcb() {
    void* core = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    void* test = dlopen("libxcb-xtest.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!core || !test) return nullptr;
    static Xcb x;
    bool ok = bind(core, "xcb_connect", x.connect) &&
              bind(core, "xcb_connection_has_error", x.has_error) &&
              bind(core, "xcb_disconnect", x.disconnect) &&
              bind(core, "xcb_get_setup", x.get_setup) &&
              bind(core, "xcb_setup_roots_iterator", x.roots) &&
              bind(core, "xcb_get_extension_data", x.extension_data) &&
              bind(core, "xcb_get_keyboard_mapping", x.keyboard_mapping) &&
              bind(core, "xcb_get_keyboard_mapping_reply", x.keyboard_mapping_reply) &&
              bind(core, "xcb_get_keyboard_mapping_keysyms", x.keysyms) &&
              bind(core, "xcb_request_check", x.request_check) &&
              bind(core, "xcb_query_keymap", x.query_keymap) &&
              bind(core, "xcb_query_keymap_reply", x.query_keymap_reply) &&
              bind(core, "xcb_get_input_focus", x.input_focus) &&
              bind(core, "xcb_get_input_focus_reply", x.input_focus_reply) &&
              bind(core, "xcb_query_pointer", x.query_pointer) &&
              bind(core, "xcb_query_pointer_reply", x.query_pointer_reply) &&
              bind(test, "xcb_test_fake_input_checked", x.fake_input);
    x.xtest = static_cast<xcb_extension_t*>(dlsym(test, "xcb_test_id"));
    return ok && x.xtest ? &x : nullptr;
}

const Xcb* xcb() {
    static const Xcb* x = load_xcb();  // libraries stay loaded for the process
    return x;
}

constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kLowerV = 0x0076;

// The first keycode whose mapping holds `sym` in any column.
std::optional<xcb_keycode_t> keycode_for(const Xcb& x, xcb_connection_t* c, xcb_keysym_t sym) {
    const xcb_setup_t* setup = x.get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = x.keyboard_mapping_reply(
        c, x.keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) return std::nullopt;
    std::optional<xcb_keycode_t> found;
    const xcb_keysym_t* syms = x.keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    for (int k = 0; k < count && !found; ++k)
        for (int col = 0; col < per; ++col)
            if (syms[k * per + col] == sym) {
                found = static_cast<xcb_keycode_t>(first + k);
                break;
            }
    std::free(reply);
    return found;
}

// Whether any key of the keyboard is down now; false when the server does not answer.
bool any_key_down(const Xcb& x, xcb_connection_t* c) {
    auto* reply = x.query_keymap_reply(c, x.query_keymap(c), nullptr);
    if (!reply) return false;
    const bool down = std::any_of(std::begin(reply->keys), std::end(reply->keys),
                                  [](std::uint8_t bits) { return bits != 0; });
    std::free(reply);
    return down;
}

// The paste comes on a shortcut's press (paste-last, or the press that stops a dictation whose
// text is back at once), and people let go of a chord 100 to 600 ms later. While its key is
// down our shortcut's grab takes every key event, and while Ctrl or Shift are down the
// application would see Ctrl+Shift+V: so the keystroke waits until the keyboard is free.
// False when keys are still down at the bound.
bool wait_for_keys_up(const Xcb& x, xcb_connection_t* c) {
    const auto end = std::chrono::steady_clock::now() + kKeysUpBound;
    while (any_key_down(x, c)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The deepest window under the pointer, none when it is over the root window alone.
xcb_window_t window_under_pointer(const Xcb& x, xcb_connection_t* c, xcb_window_t root) {
    xcb_window_t w = root;
    for (int depth = 0; depth < 64; ++depth) {
        auto* reply = x.query_pointer_reply(c, x.query_pointer(c, w), nullptr);
        if (!reply) break;
        const xcb_window_t child = reply->child;
        std::free(reply);
        if (child == XCB_NONE) break;
        w = child;
    }
    return w == root ? XCB_NONE : w;
}

// The client the keystroke goes to: the one whose window has the keyboard focus, or, when the
// focus follows the pointer, the one whose window is under it.
shell::PasteTarget keystroke_target(const Xcb& x, xcb_connection_t* c, xcb_window_t root) {
    shell::PasteTarget target;
    target.resource_mask = x.get_setup(c)->resource_id_mask;
    auto* reply = x.input_focus_reply(c, x.input_focus(c), nullptr);
    if (!reply) return target;
    xcb_window_t w = reply->focus;
    std::free(reply);
    if (w == XCB_NONE) return target;  // the server drops the keystroke
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root) w = window_under_pointer(x, c, root);
    if (w != XCB_NONE) target.client = w & ~target.resource_mask;
    return target;
}

struct Connection {
    const Xcb& x;
    xcb_connection_t* c;
    ~Connection() { x.disconnect(c); }
};

}  // namespace

Status simulate_paste(const PasteOptions& options) {
    // Clipboard writes wait while the keystroke is on its way; once this is over, however it
    // ends, so is the paste.
    shell::run_on_main([] { shell::clipboard_keystroke_coming(); });
    struct Over {
        ~Over() {
            shell::run_on_main([] { shell::clipboard_keystroke_done(); });
        }
    } over;
    const Xcb* x = xcb();
    if (!x) return err(kPasteFailed);
    Connection conn{*x, x->connect(nullptr, nullptr)};
    xcb_connection_t* c = conn.c;
    if (x->has_error(c)) return err(kPasteFailed);
    const xcb_query_extension_reply_t* ext = x->extension_data(c, x->xtest);
    if (!ext || !ext->present) return err(kPasteFailed);
    xcb_window_t root = x->roots(x->get_setup(c)).data->root;

    // Both keys are known before anything is sent, so a missing one sends nothing.
    auto ctrl = keycode_for(*x, c, kControlL);
    auto v = keycode_for(*x, c, kLowerV);
    if (!ctrl || !v) return err(kPasteFailed);

    if (!wait_for_keys_up(*x, c)) {
        // A keystroke now would be another chord (Ctrl+Shift+V, which some applications take
        // for a command of their own) or go to our shortcut's grab: none goes out, and nothing
        // takes the text.
        logf("[paste] Keys were still held after {} s; no paste keystroke was sent",
             std::chrono::duration<double>(kKeysUpBound).count());
        if (options.on_outcome)
            shell::run_on_main([&] { options.on_outcome(shell::PasteOutcome::not_taken); });
        return {};
    }
    const shell::PasteTarget target = keystroke_target(*x, c, root);

    struct Key {
        std::uint8_t type;
        xcb_keycode_t code;
    };
    const std::array<Key, 4> keys = {Key{XCB_KEY_PRESS, *ctrl}, Key{XCB_KEY_PRESS, *v},
                                     Key{XCB_KEY_RELEASE, *v}, Key{XCB_KEY_RELEASE, *ctrl}};
    auto send = [&](const Key& k) {
        return x->fake_input(c, k.type, k.code, XCB_CURRENT_TIME, root, 0, 0, 0);
    };
    // From here the keystroke goes out: a write that would replace the text it pastes waits
    // until the application in front has asked for it.
    shell::run_on_main([target] { shell::clipboard_paste_starting(target); });
    // All four are queued before any answer is awaited: one batch, no pause between them.
    std::array<std::optional<xcb_void_cookie_t>, 4> cookies;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!options.drop_event || !options.drop_event(i)) cookies[i] = send(keys[i]);
    std::array<bool, 4> taken{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!cookies[i]) continue;
        xcb_generic_error_t* e = x->request_check(c, *cookies[i]);
        taken[i] = e == nullptr && !x->has_error(c);
        std::free(e);
    }
    if (taken[0] && taken[1] && taken[2] && taken[3]) {
        if (options.on_outcome)
            shell::run_on_main([&] { shell::clipboard_paste_sent(options.on_outcome); });
        return {};
    }
    // Without Control and V down together nothing asks for the clipboard.
    if (!taken[0] || !taken[1]) shell::run_on_main([] { shell::clipboard_paste_not_sent(); });

    // A key left down would stay held for the whole desktop: release it (V first, then Ctrl).
    for (auto [down, up] : {std::pair{1, 2}, std::pair{0, 3}})
        if (taken[down] && !taken[up]) std::free(x->request_check(c, send(keys[up])));
    return err(kPasteFailed);
}

void end_paste_wait() {
    shell::run_on_main([] { shell::clipboard_end_paste_wait(); });
}

void put_paste_text(std::string text, std::function<void(Result<shell::ClipboardKept>)> done) {
    shell::post_to_main([text = std::move(text), done = std::move(done)]() mutable {
        shell::clipboard_paste_text(std::move(text), std::move(done));
    });
}

void restore_clipboard() {
    shell::run_on_main([] { shell::clipboard_give_back(); });
}

}  // namespace mx
