#include "x11_windows.h"

#include <glib-unix.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "main_loop.h"
#include "test_support.h"

namespace mx::test {
namespace {

// A reply of xcb's, freed with it; empty when the request failed (the window went away).
template <typename T>
struct Reply {
    T* r;
    ~Reply() { std::free(r); }
    T* operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

// Other tests share the display, and their windows go away while these are looked at: each
// request's error comes back with its own reply (xcb, unlike Xlib, has no process-wide error
// handler that ends the program), and such a window is passed over.
struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }

    xcb_atom_t atom(const char* name) const {
        Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The property's bytes; empty when the window has none or is gone.
    std::string property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) const {
        Reply<xcb_get_property_reply_t> r{
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr)};
        if (!r || r->format == 0) return {};
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.r));
        return std::string(data, static_cast<size_t>(xcb_get_property_value_length(r.r)));
    }

    // Each window below the screen's root, parents before their children and siblings from the
    // bottom of the stack up (the order they were made in, unless one was raised).
    void each_window(const std::function<void(xcb_window_t)>& fn) const {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        std::function<void(xcb_window_t)> walk = [&](xcb_window_t parent) {
            Reply<xcb_query_tree_reply_t> tree{
                xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr)};
            if (!tree) return;
            const xcb_window_t* kids = xcb_query_tree_children(tree.r);
            const int n = xcb_query_tree_children_length(tree.r);
            for (int i = 0; i < n; ++i) {
                fn(kids[i]);
                walk(kids[i]);
            }
        };
        walk(screen->root);
    }
};

// The ids of the process's windows (_NET_WM_PID) for which `keep` holds, in the order above.
std::vector<std::string> windows_of(
    pid_t pid, const std::function<bool(const Connection&, xcb_window_t)>& keep) {
    std::vector<std::string> found;
    Connection x;
    if (!x.ok()) return found;
    const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
    x.each_window([&](xcb_window_t w) {
        const std::string owner = x.property(w, pid_atom, XCB_ATOM_CARDINAL);
        uint32_t value = 0;
        if (owner.size() != sizeof value) return;
        std::memcpy(&value, owner.data(), sizeof value);
        if (value == static_cast<uint32_t>(pid) && keep(x, w)) found.push_back(std::to_string(w));
    });
    return found;
}

}  // namespace

std::vector<std::string> windows_with_roles(pid_t pid, const std::vector<std::string>& roles) {
    xcb_atom_t role_atom = XCB_ATOM_NONE;
    return windows_of(pid, [&](const Connection& x, xcb_window_t w) {
        if (role_atom == XCB_ATOM_NONE) role_atom = x.atom("WM_WINDOW_ROLE");
        std::string role = x.property(w, role_atom, XCB_ATOM_STRING);
        if (auto nul = role.find('\0'); nul != std::string::npos) role.resize(nul);
        for (const auto& r : roles)
            if (role == r) return true;
        return false;
    });
}

std::string window_with_role(pid_t pid, const std::string& role) {
    auto ids = windows_with_roles(pid, {role});
    return ids.empty() ? std::string() : ids.front();
}

std::vector<std::string> viewable_windows(pid_t pid) {
    return windows_of(pid, [](const Connection& x, xcb_window_t w) {
        Reply<xcb_get_window_attributes_reply_t> a{
            xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, w), nullptr)};
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    });
}

std::string window_info(const std::string& id) {
    return run_command({"timeout", "10", "xwininfo", "-id", id}).output;
}

bool window_viewable(const std::string& id) {
    return window_info(id).find("IsViewable") != std::string::npos;
}

namespace {

// While it lives, the default main context wakes for each of those events.
class WindowEvents {
  public:
    WindowEvents();
    ~WindowEvents();
    WindowEvents(const WindowEvents&) = delete;
    WindowEvents& operator=(const WindowEvents&) = delete;

  private:
    struct State;
    State* s_;
};

struct WindowEvents::State {
    Connection x;
    xcb_connection_t* c = x.c;
    guint source = 0;

    // The window's own changes and those of its properties come to us too; a window gone
    // meanwhile only answers an error.
    void watch(xcb_window_t w) {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    }
};

WindowEvents::WindowEvents() : s_(new State) {
    if (!s_->x.ok()) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(s_->c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(s_->c, root, XCB_CW_EVENT_MASK, &mask);
    // Those inside a window manager's frames as well: their titles and their own maps.
    s_->x.each_window([&](xcb_window_t w) { s_->watch(w); });
    xcb_flush(s_->c);
    s_->source = g_unix_fd_add(
        xcb_get_file_descriptor(s_->c), G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            for (bool made = true; made;) {
                made = false;
                while (xcb_generic_event_t* e = xcb_poll_for_event(s->c)) {
                    // A window is made before its properties are set: watch them too.
                    if ((e->response_type & 0x7f) == XCB_CREATE_NOTIFY) {
                        s->watch(reinterpret_cast<xcb_create_notify_event_t*>(e)->window);
                        made = true;
                    }
                    std::free(e);
                }
                // Once the server has the new watches, a property set before them is there to
                // see; events read meanwhile are taken in the next round.
                if (made)
                    std::free(xcb_get_input_focus_reply(s->c, xcb_get_input_focus(s->c), nullptr));
            }
            if (xcb_connection_has_error(s->c)) {
                s->source = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        s_);
}

WindowEvents::~WindowEvents() {
    if (s_->source) g_source_remove(s_->source);
    delete s_;
}

}  // namespace

bool wait_for_windows(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    WindowEvents events;
    return wait_on_loop(done, timeout);
}

}  // namespace mx::test
