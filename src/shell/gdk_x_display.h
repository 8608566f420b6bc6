// The Xlib display under GDK's default display, for shell services that speak to X directly on
// GTK's own connection. Main thread only.
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace mx::shell {

// nullptr without a display or on another backend than X11.
inline Display* gdk_x_display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return gdk_x11_display_get_xdisplay(d);
}

}  // namespace mx::shell
