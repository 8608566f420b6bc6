// The desktop clipboard, owned and served by this program (shell/selection_owner.h), and the
// user's clipboard kept around a paste. Main thread only.
//
// A paste puts its text on the clipboard in place of what the user had there. That is kept
// first, whole (shell/clipboard_reader.h). The user's clipboard is given back once the paste is
// over, whatever the page does meanwhile: a page that ends cannot lose it.
//
// On X11 a paste is a conversation with the application in front and the clipboard's owner
// (shell/paste_conversation.h); this is its adapter. The requests of the application the
// keystroke went to are known by its process, whichever connection they come over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "shell/clipboard_reader.h"
#include "shell/paste_conversation.h"

namespace mx::shell {

// How long a quit waits for the clipboard manager to store the user's clipboard.
inline constexpr std::chrono::milliseconds kQuitStoreBound{3000};

// Makes this program the clipboard's owner with `text`, the user's own copy; `done` runs once
// it is (or could not be), in the order of the writes.
void clipboard_write_text(std::string text, std::function<void(Status)> done);

// A paste begins: the user's clipboard is kept (unless it is kept already, from a paste whose
// text is still on the clipboard), then `text` takes its place. `done` runs once it has, or
// could not, with what was kept.
void clipboard_paste_text(std::string text, std::function<void(Result<ClipboardKept>)> done);

// The paste is over: the user's clipboard is given back once the keystroke on its way has been
// delivered, at once when none is. Nothing, when it has been given back already or another
// program has taken the clipboard since.
void clipboard_give_back();

// The clipboard's text, whoever owns it; none when it is empty or holds no text.
void clipboard_read_text(std::function<void(std::optional<std::string>)> done);

// The program ends (main thread): whatever of the user's it holds goes to the display's
// clipboard manager, if one runs, as the copying program would have done when it ended; a
// paste's own text is never handed over. Waits at most kQuitStoreBound for the manager, without
// turning the main loop: nothing else is dispatched meanwhile.
void clipboard_hand_over();

// The X client a paste keystroke goes to: the client part of the focused window's id (the bits
// outside the server's resource id mask); none when the keystroke goes to no window.
struct PasteTarget {
    std::optional<std::uint32_t> client;
    std::uint32_t resource_mask = 0;
};

// Ends the wait of the last keystroke for its application now, as if it had not asked: the
// next dictation has begun.
void clipboard_end_paste_wait();

// One paste keystroke's part in the clipboard's conversation, from the keys-up wait before it
// to the end of its command; any thread (each step is carried out on the main thread, in order).
// While it lives, writes wait, so nothing else is pasted in its place; once it ends, sent or not,
// so does the paste, once its delivery has. The steps go in their order only: the keystroke goes
// out once (`going_out`), and then was sent, was not sent, or neither (a release that failed
// after Control and V went down: its application may still ask).
class PasteKeystroke {
  public:
    class Going;

    PasteKeystroke();
    ~PasteKeystroke();
    PasteKeystroke(const PasteKeystroke&) = delete;
    PasteKeystroke& operator=(const PasteKeystroke&) = delete;

    // The keystroke to `target` goes out now: when we own the clipboard, the next write waits for
    // the target to ask for our text.
    [[nodiscard]] Going going_out(PasteTarget target);

  private:
    bool gone_ = false;
};

class PasteKeystroke::Going {
  public:
    Going(Going&& g) noexcept : said_(std::exchange(g.said_, true)) {}
    Going& operator=(Going&&) = delete;
    ~Going() = default;

    // It went out: `outcome` (when given) runs on the main thread once it is known, at once
    // when it is already.
    void sent(std::function<void(PasteOutcome)> outcome) &&;
    // It did not go out after all: nothing is waited for.
    void not_sent() &&;

  private:
    friend class PasteKeystroke;
    Going() = default;
    bool said_ = false;
};

}  // namespace mx::shell
