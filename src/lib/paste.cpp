#include "lib/paste.h"

#include <dlfcn.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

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

struct Connection {
    const Xcb& x;
    xcb_connection_t* c;
    ~Connection() { x.disconnect(c); }
};

}  // namespace

Status simulate_paste(const PasteOptions& options) {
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
    shell::run_on_main([] { shell::clipboard_paste_starting(); });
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
    if (taken[0] && taken[1] && taken[2] && taken[3]) return {};
    // Without Control and V down together nothing asks for the clipboard.
    if (!taken[0] || !taken[1]) shell::run_on_main([] { shell::clipboard_paste_not_sent(); });

    // A key left down would stay held for the whole desktop: release it (V first, then Ctrl).
    for (auto [down, up] : {std::pair{1, 2}, std::pair{0, 3}})
        if (taken[down] && !taken[up]) std::free(x->request_check(c, send(keys[up])));
    return err(kPasteFailed);
}

}  // namespace mx
