// This program's ownership of the desktop clipboard: one owner, in plain Xlib on a connection
// of its own, serving what it holds to whoever asks (a paste, a clipboard manager storing it at
// quit). Ownership is taken with the server's time of that moment, so the server never ignores
// it for an older one, and requests made before it are refused.
//
// Every transfer stops at its bounds as it goes: at most kTransfersAtOnce sent in pieces at
// once, each given up kServeTransferBound after it began.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Xlib's own names, without its macros.
struct _XDisplay;
union _XEvent;

namespace mx::shell {

// One target of a clipboard as an X selection carries it.
struct SelectionTarget {
    std::string name;  // the target ("image/png")
    std::string type;  // the type of its data ("image/png", "UTF8_STRING", "ATOM")
    int format = 8;    // 8, 16 or 32; 32-bit items are C longs, as Xlib hands them over
    std::string bytes;
};

using SelectionTargets = std::shared_ptr<const std::vector<SelectionTarget>>;

// `text` in the forms text readers ask for (UTF8_STRING, TEXT, text/plain, and STRING when
// it is Latin-1).
std::vector<SelectionTarget> text_targets(const std::string& text);

inline constexpr std::size_t kTransfersAtOnce = 16;
inline constexpr std::chrono::milliseconds kServeTransferBound{10000};

enum class StoreOutcome {
    stored,      // the manager said it has stored them
    no_manager,  // no program owns the clipboard-manager selection
    refused,     // the manager answered that it did not store them
    no_answer,   // no answer within the bound, or the display could not be reached
};

// A request for what the owner serves, as it comes in.
struct SeenRequest {
    unsigned long requestor = 0;  // its window
    bool for_data = false;        // else the list of targets or the time of the ownership alone
};

class SelectionOwner {
  public:
    // On `display`, which it does not close; the caller hands it the connection's events.
    explicit SelectionOwner(_XDisplay* display);
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // Makes its window the clipboard's owner with `targets`; false when the server did not.
    // The round trip means that whatever any client asks after it, it asks of this owner.
    bool own(SelectionTargets targets);
    // The clipboard without an owner, when it is still this one's.
    void give_up();
    bool owns() const;
    const SelectionTargets& serving() const;
    unsigned long window() const;

    // One event of the connection; those that are not the owner's are left alone.
    void handle(const _XEvent& e);

    // Asks the display's clipboard manager to store what it serves and serves its requests until
    // it answers or `bound` has passed: the owner's connection alone, no main loop.
    StoreOutcome store_with_manager(std::chrono::milliseconds bound);

    std::function<void(SeenRequest)> on_request;
    // Another client took the clipboard.
    std::function<void()> on_lost;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether `window` is a selection owner's of this program.
bool selection_owner_window(unsigned long window);

}  // namespace mx::shell
