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
#include <vector>

#include "common/log.h"

namespace mx::shell {
namespace {

struct Write {
    std::string text;
    std::function<void(Status)> done;
};

// What the last paste keystroke delivers to.
struct Delivery {
    PasteTarget target;
    std::optional<PasteOutcome> outcome;
    std::vector<std::function<void(PasteOutcome)>> told;  // waiting for the outcome
};

struct Clipboard {
    std::uint64_t generation = 0;  // counts our writes; the text we own is the last one
    bool owned = false;
    Window owner = 0;         // our window that owns it, while we do
    bool delivering = false;  // a keystroke went out for our text and its target has not asked
    std::optional<Delivery> delivery;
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

// Asks the X server who owns the clipboard: one of our windows (its id), or 0. The round trip
// also means that a keystroke sent after it, on any connection, finds us the owner.
Window owner_if_ours() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return 0;
    Display* x = gdk_x11_display_get_xdisplay(d);
    const Window owner =
        XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(d, "CLIPBOARD"));
    return owner != 0 && gdk_x11_window_lookup_for_display(d, owner) != nullptr ? owner : 0;
}

// The window that asks for the text being served now: the requestor of the X selection request
// in hand, or our own window when GTK answers a request of this program's own without the
// server (there is no such event then).
Window requestor() {
    GdkEvent* e = gtk_get_current_event();
    Window id = state().owner;
    if (e && e->type == GDK_SELECTION_REQUEST)
        id = e->selection.requestor ? gdk_x11_window_get_xid(e->selection.requestor) : 0;
    if (e) gdk_event_free(e);
    return id;
}

bool asked_by_target() {
    const Clipboard& c = state();
    if (!c.delivery || !c.delivery->target.client) return false;
    const Window id = requestor();
    const PasteTarget& t = c.delivery->target;
    return id != 0 && (id & ~static_cast<Window>(t.resource_mask)) == *t.client;
}

void apply(Write w);

// The held writes go ahead, unless a keystroke since holds them again.
void release_waiting() {
    Clipboard& c = state();
    while (!c.waiting.empty() && !c.delivering) {
        Write w = std::move(c.waiting.front());
        c.waiting.pop_front();
        apply(std::move(w));
    }
}

// Once GTK is done with the request in hand: the held writes replace the data it answers from.
void release_when_idle() {
    g_idle_add(
        [](gpointer) {
            release_waiting();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void stop_delivering() {
    Clipboard& c = state();
    c.delivering = false;
    if (c.timer) g_source_remove(c.timer);
    c.timer = 0;
}

// The delivery ends: whoever waits for its outcome is told.
void finish(PasteOutcome outcome) {
    Clipboard& c = state();
    stop_delivering();
    if (!c.delivery || c.delivery->outcome) return;
    c.delivery->outcome = outcome;
    auto told = std::move(c.delivery->told);
    for (auto& tell : told) tell(outcome);
}

void delivered(PasteOutcome outcome) {
    if (!state().delivering) return;
    finish(outcome);
    release_when_idle();
}

void on_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
    const auto* o = static_cast<const Owned*>(user);
    gtk_selection_data_set_text(data, o->text.data(), static_cast<gint>(o->text.size()));
    if (o->generation == state().generation && asked_by_target()) delivered(PasteOutcome::taken);
}

void on_clear(GtkClipboard*, gpointer user) {
    std::unique_ptr<Owned> o(static_cast<Owned*>(user));
    Clipboard& c = state();
    if (o->generation != c.generation) return;  // replaced by a write of ours
    // Another program took the clipboard, the user's own copy maybe: the keystroke delivers
    // its content, not ours, and nothing older may be written over it.
    c.owned = false;
    c.owner = 0;
    if (!c.delivering) return;
    log_line(
        "[paste] Another program took the clipboard before the application asked for the pasted "
        "text; its content stays");
    delivered(PasteOutcome::unknown);
}

gboolean on_bound(gpointer) {
    state().timer = 0;
    log_line("[paste] No application asked for the pasted text in time; the clipboard is restored");
    finish(PasteOutcome::not_taken);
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
    c.owner = set ? owner_if_ours() : 0;
    c.owned = c.owner != 0;
    // No store request to a clipboard manager: GTK waits for its answer in a loop of its own
    // (ten seconds with one that never answers, while the pages' commands are answered inside
    // it), and a manager that stores the text takes the clipboard over from us, so the
    // application in front would get its copy, or the one it holds once we give the user's back.
    if (!c.owned) return w.done(err("the clipboard could not be taken over"));
    w.done({});
}

}  // namespace

void clipboard_write_text(std::string text, std::function<void(Status)> done) {
    Clipboard& c = state();
    Write w{std::move(text), std::move(done)};
    if (!c.delivering && c.waiting.empty()) return apply(std::move(w));
    c.waiting.push_back(std::move(w));  // behind the held ones, which go first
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

void clipboard_paste_starting(PasteTarget target) {
    Clipboard& c = state();
    if (!c.owned) {
        log_line(
            "[paste] Another program took the clipboard before the paste keystroke; its "
            "content stays");
        c.delivery = Delivery{target, PasteOutcome::unknown, {}};
        return;
    }
    // A second keystroke for the same text: whoever waits for the first waits for this one.
    if (c.delivering && c.delivery)
        c.delivery->target = target;
    else
        c.delivery = Delivery{target, std::nullopt, {}};
    stop_delivering();
    c.delivering = true;
    c.timer = g_timeout_add(static_cast<guint>(kPasteDeliveryBound.count()), on_bound, nullptr);
}

void clipboard_paste_sent(std::function<void(PasteOutcome)> outcome) {
    Clipboard& c = state();
    if (!c.delivery) return outcome(PasteOutcome::unknown);
    if (c.delivery->outcome) return outcome(*c.delivery->outcome);
    c.delivery->told.push_back(std::move(outcome));
}

void clipboard_end_paste_wait() {
    if (!state().delivering) return;
    log_line(
        "[paste] The next dictation ended the wait for the application; the clipboard is "
        "restored");
    finish(PasteOutcome::not_taken);
    release_when_idle();
}

void clipboard_paste_not_sent() {
    Clipboard& c = state();
    // An earlier keystroke for the same text still waits for its target.
    if (c.delivery && !c.delivery->told.empty()) return;
    c.delivery.reset();
    if (!c.delivering) return;
    stop_delivering();
    release_when_idle();
}

}  // namespace mx::shell
