// The test X server's keyboard mapping changed as a person changes it while the program runs
// (setxkbmap, xmodmap), and a wait for GDK to have taken the change in. Header only.
#pragma once

#include <gdk/gdk.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "main_loop.h"

namespace mx::test {

// Counts the keyboard mappings GDK has taken in, from its construction on.
struct KeymapChanges {
    int seen = 0;
    KeymapChanges() {
        g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                         G_CALLBACK(+[](GdkKeymap*, gpointer self) {
                             ++static_cast<KeymapChanges*>(self)->seen;
                         }),
                         this);
    }
    ~KeymapChanges() {
        g_signal_handlers_disconnect_by_data(gdk_keymap_get_for_display(gdk_display_get_default()),
                                             this);
    }
    KeymapChanges(const KeymapChanges&) = delete;
    KeymapChanges& operator=(const KeymapChanges&) = delete;
    bool after(int before) {
        return pump_until([&] { return seen > before; }, std::chrono::seconds(10));
    }
};

// setxkbmap with `args` ("de", "-layout us,ru"); false when it failed or GDK saw no change.
inline bool set_keyboard_layout(const std::string& args) {
    KeymapChanges changes;
    const std::string command = "setxkbmap " + args;
    return std::system(command.c_str()) == 0 && changes.after(0);
}

}  // namespace mx::test
