#include "shell/clipboard_store.h"

#include <X11/Xlib.h>

#include <memory>

namespace mx::shell {
namespace {

// A requestor that went away meanwhile must not end the program (Xlib's default handler
// exits).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

StoreOutcome store_with_clipboard_manager(const std::string& display,
                                          const std::vector<SelectionTarget>& targets,
                                          std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return StoreOutcome::no_answer;
    auto* before = XSetErrorHandler(ignore_x_errors);
    StoreOutcome outcome = StoreOutcome::no_manager;
    // Without a manager the clipboard is left as it is.
    if (XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != None) {
        outcome = StoreOutcome::no_answer;
        SelectionOwner owner(d);
        if (owner.own(std::make_shared<const std::vector<SelectionTarget>>(targets)))
            outcome = owner.store_with_manager(std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(before);
    return outcome;
}

}  // namespace mx::shell
