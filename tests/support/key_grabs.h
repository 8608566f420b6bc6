// Another program's grab of a key on the test's X server, as one that wants the same shortcut:
// whether it gets it tells whether this program holds the key. Header only; include it after
// the X headers, whose macros clash with others.
#pragma once

#include <X11/Xlib.h>

namespace mx::test {

// Grabs `code` with `mask` on `dpy`'s root window in every lock variant the program grabs (Caps
// Lock, Num Lock on Mod2); false when any of them is held by someone else. The grabs last as
// long as `dpy` does.
inline bool grab_in_every_lock_variant(Display* dpy, unsigned code, unsigned mask) {
    static bool refused;
    refused = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    for (unsigned locks :
         {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
        XGrabKey(dpy, static_cast<int>(code), mask | locks, DefaultRootWindow(dpy), False,
                 GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return !refused;
}

}  // namespace mx::test
