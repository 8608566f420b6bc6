// The desktop's clipboard as a test's own process sees it. Needs GTK started on the test's
// display.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace mx::test {

inline GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Its text, "" when it holds none; waits for the owner's answer.
inline std::string clipboard_text() {
    gchar* t = gtk_clipboard_wait_for_text(clipboard());
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

}  // namespace mx::test
