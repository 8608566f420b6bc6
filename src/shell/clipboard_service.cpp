#include "shell/clipboard_service.h"

#include <gtk/gtk.h>
// X after GTK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "common/log.h"

namespace mx::shell {
namespace {

struct Write {
    std::string text;
    std::function<void(Status)> done;
};

struct Clipboard {
    std::uint64_t generation = 0;  // counts our writes; the text we own is the last one
    bool owned = false;
    bool delivering = false;  // a keystroke went out for our text and nobody asked since
    std::deque<Write> waiting;
    guint timer = 0;
};

Clipboard& state() {
    static auto* c = new Clipboard;
    return *c;
}

// What GTK serves for one of our writes.
struct Owned {
    std::string text;
    std::uint64_t generation;
};

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Asks the X server who owns the clipboard: one of our windows. The round trip also means
// that a keystroke sent after it, on any connection, finds us the owner.
bool server_says_ours() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return true;  // nothing else to ask
    Display* x = gdk_x11_display_get_xdisplay(d);
    const Window owner =
        XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(d, "CLIPBOARD"));
    return owner != 0 && gdk_x11_window_lookup_for_display(d, owner) != nullptr;
}

void apply(Write w);

void release_waiting() {
    Clipboard& c = state();
    if (c.timer) g_source_remove(c.timer);
    c.timer = 0;
    c.delivering = false;
    while (!c.waiting.empty() && !c.delivering) {
        Write w = std::move(c.waiting.front());
        c.waiting.pop_front();
        apply(std::move(w));
    }
}

// The held writes go ahead once GTK is done with the request in hand (they replace the data
// it is answering from).
void delivered() {
    Clipboard& c = state();
    if (!c.delivering) return;
    c.delivering = false;
    g_idle_add(
        [](gpointer) {
            release_waiting();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
    const auto* o = static_cast<const Owned*>(user);
    gtk_selection_data_set_text(data, o->text.data(), static_cast<gint>(o->text.size()));
    if (o->generation == state().generation) delivered();
}

void on_clear(GtkClipboard*, gpointer user) {
    std::unique_ptr<Owned> o(static_cast<Owned*>(user));
    Clipboard& c = state();
    if (o->generation != c.generation) return;  // replaced by a write of ours
    // Another program took the clipboard: the keystroke delivers its content, not ours.
    c.owned = false;
    delivered();
}

gboolean on_bound(gpointer) {
    state().timer = 0;
    log_line("[paste] No application asked for the pasted text in time; the clipboard is restored");
    release_waiting();
    return G_SOURCE_REMOVE;
}

void apply(Write w) {
    Clipboard& c = state();
    auto owned = std::make_unique<Owned>(Owned{std::move(w.text), ++c.generation});
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    GtkClipboard* cb = clipboard();
    const bool set = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), on_get,
                                                 on_clear, owned.get());
    gtk_target_table_free(targets, n);
    if (set) owned.release();  // GTK's now: on_clear frees it
    c.delivering = false;
    c.owned = set && server_says_ours();
    if (!c.owned) return w.done(err("the clipboard could not be taken over"));
    gtk_clipboard_set_can_store(cb, nullptr, 0);
    gtk_clipboard_store(cb);  // hands the text to a clipboard manager, when one runs
    w.done({});
}

}  // namespace

void clipboard_write_text(std::string text, std::function<void(Status)> done) {
    Clipboard& c = state();
    Write w{std::move(text), std::move(done)};
    if (!c.delivering && c.waiting.empty()) return apply(std::move(w));
    c.waiting.push_back(std::move(w));  // behind the held ones, which go first
    if (c.delivering && !c.timer)
        c.timer = g_timeout_add(static_cast<guint>(kPasteDeliveryBound.count()), on_bound, nullptr);
}

void clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> d(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            (*d)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        cb);
}

void clipboard_paste_starting() {
    Clipboard& c = state();
    if (c.owned) c.delivering = true;
}

void clipboard_paste_not_sent() { delivered(); }

}  // namespace mx::shell
