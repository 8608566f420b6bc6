// The desktop's clipboard as a test's own process sees it. Needs GTK started on the test's
// display.
#pragma once

#include <gtk/gtk.h>

#include <map>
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

// Every target its owner offers, with the bytes it answers (the conversation's own targets,
// such as TARGETS and TIMESTAMP, left out); waits for the owner's answers. The list of targets
// is asked for each time: GTK's own list is kept until it has seen the owner change.
inline std::map<std::string, std::string> clipboard_contents() {
    std::map<std::string, std::string> out;
    GdkAtom* targets = nullptr;
    gint n = 0;
    GtkSelectionData* list =
        gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern_static_string("TARGETS"));
    const bool listed = list && gtk_selection_data_get_targets(list, &targets, &n);
    if (list) gtk_selection_data_free(list);
    if (!listed) return out;
    for (gint i = 0; i < n; ++i) {
        gchar* name = gdk_atom_name(targets[i]);
        const std::string target = name ? name : "";
        g_free(name);
        if (target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE" ||
            target == "SAVE_TARGETS")
            continue;
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard(), targets[i]);
        if (!data) continue;
        gint length = 0;
        const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
        if (length >= 0) out[target] = std::string(reinterpret_cast<const char*>(bytes), length);
        gtk_selection_data_free(data);
    }
    g_free(targets);
    return out;
}

// The X window that owns the clipboard, 0 when none does.
unsigned long clipboard_owner();
// Leaves the clipboard without an owner, as when its owner has ended.
void clear_clipboard_owner();

}  // namespace mx::test
