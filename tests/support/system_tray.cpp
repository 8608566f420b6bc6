#include "system_tray.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mx::test {

// xcb, not Xlib: an icon's window can go away under a request of ours, and its error comes
// back here as an event instead of reaching a handler of the whole process.
struct SystemTray::X {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0, manager = 0;
    xcb_atom_t opcode = 0, xembed = 0;

    // One round trip per name; a failed reply gives XCB_ATOM_NONE instead of a null dereference.
    xcb_atom_t atom(const std::string& name) const {
        auto* r = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    }

    void client_message(xcb_window_t to, xcb_atom_t type, uint32_t event_mask,
                        const uint32_t (&data)[5]) const {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = to;
        e.type = type;
        std::memcpy(e.data.data32, data, sizeof data);
        xcb_send_event(c, 0, to, event_mask, reinterpret_cast<const char*>(&e));
    }
};

namespace {
constexpr uint32_t kRequestDock = 0;     // _NET_SYSTEM_TRAY_OPCODE
constexpr uint32_t kEmbeddedNotify = 0;  // _XEMBED
constexpr uint16_t kIconSize = 24;
}  // namespace

// Every early return leaves started_ false and starts no thread, so the destructor only frees what
// was made.
SystemTray::SystemTray() {
    if (::pipe(stop_) != 0) return;
    x_ = new X;
    int screen_number = 0;
    x_->c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(x_->c)) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(x_->c));
    // Steps to the screen xcb_connect chose, stopping early if the setup lists fewer screens.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    x_->root = screen->root;
    x_->opcode = x_->atom("_NET_SYSTEM_TRAY_OPCODE");
    x_->xembed = x_->atom("_XEMBED");
    // The selection is per screen: screen 0 owns _NET_SYSTEM_TRAY_S0.
    const xcb_atom_t selection = x_->atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));

    x_->manager = xcb_generate_id(x_->c);
    xcb_create_window(x_->c, XCB_COPY_FROM_PARENT, x_->manager, x_->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // Icons lie side by side, drawn in the screen's own visual.
    const uint32_t horizontal = 0, visual = screen->root_visual;
    xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, x_->manager,
                        x_->atom("_NET_SYSTEM_TRAY_ORIENTATION"), XCB_ATOM_CARDINAL, 32, 1,
                        &horizontal);
    xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, x_->manager,
                        x_->atom("_NET_SYSTEM_TRAY_VISUAL"), XCB_ATOM_VISUALID, 32, 1, &visual);
    // Setting an owner has no reply, so the owner is read back to learn whether this window really
    // holds the selection.
    xcb_set_selection_owner(x_->c, x_->manager, selection, XCB_CURRENT_TIME);
    auto* owner =
        xcb_get_selection_owner_reply(x_->c, xcb_get_selection_owner(x_->c, selection), nullptr);
    started_ = owner && owner->owner == x_->manager;
    std::free(owner);
    if (!started_) return;
    // Programs already running wait for this to dock their icons.
    x_->client_message(x_->root, x_->atom("MANAGER"), XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       {XCB_CURRENT_TIME, selection, x_->manager, 0, 0});
    xcb_flush(x_->c);
    // Started last, after everything serve() reads from x_ is set.
    thread_ = std::thread([this] { serve(); });
}

SystemTray::~SystemTray() {
    if (thread_.joinable()) {
        // Any byte written to the stop pipe makes poll() in serve() return with fds[1] ready.
        [[maybe_unused]] const auto n = ::write(stop_[1], "x", 1);
        thread_.join();
    }
    if (x_) {
        if (x_->c) xcb_disconnect(x_->c);
        delete x_;
    }
    for (int fd : stop_)
        if (fd >= 0) ::close(fd);
}

void SystemTray::serve() {
    xcb_connection_t* c = x_->c;
    for (;;) {
        // Events xcb has already read are drained first, since poll() on the socket would not wake
        // for them.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
            // Masking 0x7f clears the bit X sets on events delivered by SendEvent, which is how
            // dock requests arrive.
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && m->type == x_->opcode &&
                m->data.data32[1] == kRequestDock) {
                // The icon goes into a small window of ours: the embedder's side of XEmbed.
                const xcb_window_t icon = m->data.data32[2];
                const xcb_window_t box = xcb_generate_id(c);
                const uint32_t override_redirect = 1;
                // Boxes fill leftward from x=1000: the first icon sits at 976, the second at 952.
                const auto x = static_cast<int16_t>(1000 - kIconSize * (icons_.load() + 1));
                xcb_create_window(c, XCB_COPY_FROM_PARENT, box, x_->root, x, 0, kIconSize,
                                  kIconSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                  XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
                xcb_map_window(c, box);
                // Given back to the root window, not destroyed, when this tray goes first.
                xcb_change_save_set(c, XCB_SET_MODE_INSERT, icon);
                xcb_reparent_window(c, icon, box, 0, 0);
                xcb_map_window(c, icon);
                x_->client_message(icon, x_->xembed, XCB_EVENT_MASK_NO_EVENT,
                                   {XCB_CURRENT_TIME, kEmbeddedNotify, 0, box, 0});
                xcb_flush(c);
                // Counted after the flush, so a test that sees the new count knows the embedding
                // requests went out.
                ++icons_;
            }
            std::free(e);  // errors of icons gone meanwhile too
        }
        // A broken connection ends the thread instead of spinning on a dead socket.
        if (xcb_connection_has_error(c)) return;
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just loops again.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

}  // namespace mx::test
