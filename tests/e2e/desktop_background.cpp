#include "desktop_background.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <initializer_list>

namespace mx::test {

bool paint_desktop(std::uint32_t rgb) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    // A pixmap named in _XROOTPMAP_ID, as desktop tools set it: a compositing manager paints
    // the desktop from it (without one it draws grey). Kept after this connection closes.
    XSetCloseDownMode(d, RetainPermanent);
    const Pixmap tile = XCreatePixmap(d, root, 1, 1, DefaultDepth(d, DefaultScreen(d)));
    GC gc = XCreateGC(d, tile, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, tile, gc, 0, 0, 1, 1);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, tile);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        XChangeProperty(d, root, XInternAtom(d, name, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&tile), 1);
    }
    XClearWindow(d, root);
    XCloseDisplay(d);
    return true;
}

}  // namespace mx::test
