#include "shell/x11_key_synthesis.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/job_queue.h"

namespace mx::shell {
namespace {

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

// A reply of xcb's, freed with it.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
    return Reply<T>(r, &std::free);
}

}  // namespace

struct X11KeySynthesis::Impl {
    const Xcb* x = xcb();
    Connect connect;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = XCB_NONE;
    JobQueue jobs;
    std::thread thread;

    explicit Impl(Connect open) : connect(std::move(open)) {
        thread = std::thread([this] { loop(); });
    }

    ~Impl() {
        jobs.post({});
        thread.join();
    }

    void loop() {
        pthread_setname_np(pthread_self(), "key synthesis");
        // A write to a server that went away fails here instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            std::function<void()> job = jobs.take();
            if (!job) break;
            job();
        }
        if (c) x->disconnect(c);
    }

    // Runs `fn` on the service's thread and waits for its result; what it throws is thrown here.
    template <class F>
    auto on_thread(F fn) -> std::invoke_result_t<F&> {
        std::unique_ptr<std::invoke_result_t<F&>> result;
        std::exception_ptr failed;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        jobs.post([&] {
            try {
                result = std::make_unique<std::invoke_result_t<F&>>(fn());
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done; });
        if (failed) std::rethrow_exception(failed);
        return std::move(*result);
    }

    bool broken() const { return c && x->has_error(c); }

    // The open connection, opened anew when none is or the one before broke; null when the server
    // cannot be reached.
    xcb_connection_t* connection() {
        if (!x) return nullptr;
        if (broken()) {
            x->disconnect(c);
            c = nullptr;
        }
        if (c) return c;
        xcb_connection_t* opened = connect ? connect() : x->connect(nullptr, nullptr);
        if (!opened) return nullptr;
        if (x->has_error(opened)) {
            x->disconnect(opened);
            return nullptr;
        }
        c = opened;
        root = x->roots(x->get_setup(c)).data->root;
        return c;
    }

    // Asks with `ask`, and asks again on a new connection when the one it used turned out to
    // be broken: a server connection shows that only at its next request.
    template <class F>
    auto asking(F ask) {
        auto answer = ask(connection());
        if (!broken()) return answer;
        return ask(connection());
    }

    Result<std::vector<Keycode>> keycodes(xcb_connection_t* conn,
                                          const std::vector<Keysym>& keysyms) {
        if (!x) return err("libxcb or its XTest part could not be loaded");
        if (!conn) return err("the X server cannot be reached");
        const xcb_query_extension_reply_t* ext = x->extension_data(conn, x->xtest);
        if (!ext || !ext->present) return err("the X server has no XTest extension");
        const xcb_setup_t* setup = x->get_setup(conn);
        const int first = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto map = reply(x->keyboard_mapping_reply(
            conn, x->keyboard_mapping(conn, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr));
        if (!map) return err("the X server did not send its keyboard mapping");
        const xcb_keysym_t* syms = x->keysyms(map.get());
        const int per = map->keysyms_per_keycode;
        std::vector<Keycode> codes;
        for (Keysym sym : keysyms) {
            const xcb_keysym_t* at = std::find(syms, syms + count * per, sym);
            if (at == syms + count * per) return err(fmt::format("no key gives keysym {:#x}", sym));
            codes.push_back(static_cast<Keycode>(first + (at - syms) / per));
        }
        return codes;
    }

    // Whether any key is down; none when the server does not answer.
    std::optional<bool> keys_down(xcb_connection_t* conn) {
        if (!conn) return std::nullopt;
        auto map = reply(x->query_keymap_reply(conn, x->query_keymap(conn), nullptr));
        if (!map) return std::nullopt;
        return std::any_of(std::begin(map->keys), std::end(map->keys),
                           [](std::uint8_t bits) { return bits != 0; });
    }

    // The deepest window under the pointer, none when it is over the root window alone.
    xcb_window_t window_under_pointer(xcb_connection_t* conn) {
        xcb_window_t w = root;
        for (int depth = 0; depth < 64; ++depth) {
            auto under = reply(x->query_pointer_reply(conn, x->query_pointer(conn, w), nullptr));
            if (!under || under->child == XCB_NONE) break;
            w = under->child;
        }
        return w == root ? XCB_NONE : w;
    }

    // The client whose window has the keyboard focus, or, when the focus follows the pointer,
    // the one whose window is under it.
    PasteTarget target(xcb_connection_t* conn) {
        PasteTarget target;
        if (!conn) return target;
        target.resource_mask = x->get_setup(conn)->resource_id_mask;
        auto focus = reply(x->input_focus_reply(conn, x->input_focus(conn), nullptr));
        if (!focus) return target;
        xcb_window_t w = focus->focus;
        if (w == XCB_NONE) return target;  // the server drops the keystroke
        if (w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root) w = window_under_pointer(conn);
        if (w != XCB_NONE) target.client = w & ~target.resource_mask;
        return target;
    }

    std::vector<bool> send(const std::vector<KeyEvent>& events) {
        std::vector<bool> taken(events.size(), false);
        xcb_connection_t* conn = connection();
        if (!conn) return taken;
        // All are queued before any answer is awaited: one batch, no pause between them.
        std::vector<xcb_void_cookie_t> cookies;
        for (const KeyEvent& e : events)
            cookies.push_back(x->fake_input(conn, e.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, e.code,
                                            XCB_CURRENT_TIME, root, 0, 0, 0));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            auto refused = reply(x->request_check(conn, cookies[i]));
            taken[i] = !refused && !x->has_error(conn);
        }
        return taken;
    }
};

X11KeySynthesis::X11KeySynthesis(Connect connect)
    : impl_(std::make_unique<Impl>(std::move(connect))) {}

X11KeySynthesis::~X11KeySynthesis() = default;

Result<std::vector<Keycode>> X11KeySynthesis::keycodes(const std::vector<Keysym>& keysyms) {
    return impl_->on_thread([&] {
        return impl_->asking([&](xcb_connection_t* c) { return impl_->keycodes(c, keysyms); });
    });
}

bool X11KeySynthesis::any_key_down() {
    return impl_->on_thread([&] {
        return impl_->asking([&](xcb_connection_t* c) { return impl_->keys_down(c); })
            .value_or(false);
    });
}

PasteTarget X11KeySynthesis::keys_target() {
    return impl_->on_thread(
        [&] { return impl_->asking([&](xcb_connection_t* c) { return impl_->target(c); }); });
}

std::vector<bool> X11KeySynthesis::send(const std::vector<KeyEvent>& events) {
    return impl_->on_thread([&] { return impl_->send(events); });
}

KeySynthesis& key_synthesis() {
    // Never destroyed: its thread may be at work while the process ends.
    static auto* keys = new X11KeySynthesis;
    return *keys;
}

}  // namespace mx::shell
