// clipboard.h's owner functions, on a connection of their own (Xlib alone: no GTK here).
#include <X11/Xlib.h>

namespace mx::test {
namespace {

template <class F>
auto on_display(F f) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return decltype(f(d, Atom{})){};
    auto result = f(d, XInternAtom(d, "CLIPBOARD", False));
    XCloseDisplay(d);
    return result;
}

}  // namespace

unsigned long clipboard_owner() {
    return on_display([](Display* d, Atom clipboard) { return XGetSelectionOwner(d, clipboard); });
}

void clear_clipboard_owner() {
    on_display([](Display* d, Atom clipboard) {
        XSetSelectionOwner(d, clipboard, None, CurrentTime);
        XSync(d, False);
        return 0;
    });
}

}  // namespace mx::test
