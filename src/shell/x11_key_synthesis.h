// Key synthesis on X11: fake key events through the XTest extension, on a connection to the X
// server of its own. The connection is opened at the first use and stays open; one that broke
// (or could not be opened) is opened again at the next use, and a request that only asks is
// made again on the new one. A keystroke is never sent twice.
//
// Every request is made on the service's own thread, which touches nothing else (no GTK, none of
// the program's other connections); the calls hand their work to it and wait, from any thread.
// libxcb and its XTest part are loaded at the first use: the program needs them only for pasting,
// and a session without them still runs (the calls then fail).
#pragma once

#include <functional>
#include <memory>

#include "shell/key_synthesis.h"

struct xcb_connection_t;

namespace mx::shell {

class X11KeySynthesis final : public KeySynthesis {
  public:
    // Opens a connection to the server; by default xcb_connect on $DISPLAY. A test opens its
    // own, to count the connections and to break one.
    using Connect = std::function<xcb_connection_t*()>;

    explicit X11KeySynthesis(Connect connect = {});
    ~X11KeySynthesis() override;
    X11KeySynthesis(const X11KeySynthesis&) = delete;
    X11KeySynthesis& operator=(const X11KeySynthesis&) = delete;

    Result<std::vector<Keycode>> keycodes(const std::vector<Keysym>& keysyms) override;
    bool any_key_down() override;
    PasteTarget keys_target() override;
    std::vector<bool> send(const std::vector<KeyEvent>& events) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mx::shell
