#include "shell/clipboard_service.h"

#include <gtk/gtk.h>
// X after GTK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/clipboard_reader.h"
#include "shell/clipboard_store.h"

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;

// What the clipboard holds when this program owns it: a text of ours, served in every text form,
// or what another program offered.
struct Content {
    std::optional<std::string> text;
    std::vector<SelectionTarget> targets;
};
// Null: nothing (a clipboard without an owner, or one nothing could be read of).
using Held = std::shared_ptr<const Content>;

struct Write {
    bool paste;  // a paste's text, in place of the user's clipboard; else the user's own copy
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
    std::uint64_t generation = 0;  // counts our ownerships; what we own is the last one
    bool owned = false;
    Window owner = 0;  // our window that owns it, while we do
    Held serving;      // what we own it with
    // A paste's text is on the clipboard and `users` is what it took the place of.
    bool pasting = false;
    Held users;
    bool give_back_due = false;  // the paste is over: `users` goes back once nothing waits
    int keystrokes_coming = 0;
    bool reading = false;     // the user's clipboard is being read for a paste
    bool delivering = false;  // a keystroke went out for our text and its target has not asked
    std::optional<Delivery> delivery;
    std::deque<Write> waiting;
    guint timer = 0;
};

Clipboard& state() {
    static auto* c = new Clipboard;
    return *c;
}

// What GTK serves for one of our ownerships.
struct Owned {
    Held content;
    std::uint64_t generation;
};

constexpr guint kTextInfo = G_MAXUINT;

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

Display* xdisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

Window selection_owner() {
    Display* x = xdisplay();
    return x ? XGetSelectionOwner(
                   x, gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "CLIPBOARD"))
             : 0;
}

// Asks the X server who owns the clipboard: one of our windows (its id), or 0. The round trip
// also means that a keystroke sent after it, on any connection, finds us the owner.
Window owner_if_ours() {
    const Window owner = selection_owner();
    return owner != 0 && gdk_x11_window_lookup_for_display(gdk_display_get_default(), owner) ? owner
                                                                                             : 0;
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

// ---- Serving what we own.

void on_get(GtkClipboard*, GtkSelectionData*, guint, gpointer);
void on_clear(GtkClipboard*, gpointer);
void process();

// Makes us the clipboard's owner with `content`; false when the server would not.
bool own(Held content) {
    Clipboard& c = state();
    auto owned = std::make_unique<Owned>(Owned{content, ++c.generation});
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (content->text) gtk_target_list_add_text_targets(list, kTextInfo);
    for (guint i = 0; i < content->targets.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(content->targets[i].name.c_str(), FALSE), 0, i);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    const bool set = gtk_clipboard_set_with_data(clipboard(), targets, static_cast<guint>(n),
                                                 on_get, on_clear, owned.get());
    gtk_target_table_free(targets, n);
    if (set) owned.release();  // GTK's now: on_clear frees it
    c.owner = set ? owner_if_ours() : 0;
    c.owned = c.owner != 0;
    c.serving = c.owned ? std::move(content) : nullptr;
    // No store request to a clipboard manager: GTK waits for its answer in a loop of its own
    // (ten seconds with one that never answers, while the pages' commands are answered inside
    // it), and a manager that stores the text takes the clipboard over from us, so the
    // application in front would get its copy, or the one it holds once we give the user's back.
    // The user's clipboard goes to the manager only when the program ends.
    return c.owned;
}

// The clipboard without an owner, as the user had it.
void give_up() {
    Clipboard& c = state();
    ++c.generation;  // our clear is not another program taking it
    if (c.owned) gtk_clipboard_clear(clipboard());
    c.owned = false;
    c.owner = 0;
    c.serving = nullptr;
}

void delivered(PasteOutcome outcome);

void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* o = static_cast<const Owned*>(user);
    const Content& content = *o->content;
    if (info == kTextInfo && content.text) {
        gtk_selection_data_set_text(data, content.text->data(),
                                    static_cast<gint>(content.text->size()));
    } else if (info < content.targets.size()) {
        const SelectionTarget& t = content.targets[info];
        const std::size_t unit = t.format == 32 ? sizeof(long) : t.format == 16 ? 2 : 1;
        gtk_selection_data_set(data, gdk_atom_intern(t.type.c_str(), FALSE), t.format,
                               reinterpret_cast<const guchar*>(t.bytes.data()),
                               static_cast<gint>(t.bytes.size() / unit * unit));
    }
    if (o->generation == state().generation && asked_by_target()) delivered(PasteOutcome::taken);
}

void on_clear(GtkClipboard*, gpointer user) {
    std::unique_ptr<Owned> o(static_cast<Owned*>(user));
    Clipboard& c = state();
    if (o->generation != c.generation) return;  // replaced by us
    // Another program took the clipboard, the user's own copy maybe: the keystroke delivers
    // its content, not ours, and nothing older may be written over it.
    c.owned = false;
    c.owner = 0;
    c.serving = nullptr;
    c.pasting = false;
    c.users = nullptr;
    if (!c.delivering) return;
    log_line(
        "[paste] Another program took the clipboard before the application asked for the pasted "
        "text; its content stays");
    delivered(PasteOutcome::unknown);
}

// ---- The paste's writes and the give-back, in order.

void own_text(Write& w) {
    if (own(std::make_shared<Content>(Content{w.text, {}}))) return w.done({});
    w.done(err("the clipboard could not be taken over"));
}

// The user's clipboard goes back: what was kept, or no owner when nothing was.
void give_back() {
    Clipboard& c = state();
    c.give_back_due = false;
    if (!c.pasting) return;
    c.pasting = false;
    Held users = std::move(c.users);
    if (!c.owned) return;  // not ours to give back any more
    if (users)
        own(std::move(users));
    else
        give_up();
}

void apply(Write w) {
    Clipboard& c = state();
    if (!w.paste) {
        // The user's own copy replaces whatever was kept for them.
        c.pasting = false;
        c.users = nullptr;
        return own_text(w);
    }
    // The user's clipboard is kept already: this text takes the earlier paste's place.
    if (c.pasting && c.owned) return own_text(w);
    if (c.owned || selection_owner() == 0) {
        c.users = c.serving;
        c.pasting = true;
        own_text(w);
        if (!c.owned) c.pasting = false;
        return;
    }
    c.reading = true;
    read_clipboard([w = std::move(w)](ClipboardRead read) mutable {
        Clipboard& c = state();
        c.reading = false;
        c.users = read.targets.empty()
                      ? nullptr
                      : std::make_shared<const Content>(Content{{}, std::move(read.targets)});
        c.pasting = true;
        own_text(w);
        if (!c.owned) {
            c.pasting = false;
            c.users = nullptr;
        }
        process();
    });
}

// The writes held back go ahead, once no keystroke waits for its application and no reading is
// under way; a give-back that is due goes first.
void process() {
    Clipboard& c = state();
    while (!c.delivering && c.keystrokes_coming == 0 && !c.reading) {
        if (c.give_back_due) {
            give_back();
            continue;
        }
        if (c.waiting.empty()) return;
        Write w = std::move(c.waiting.front());
        c.waiting.pop_front();
        apply(std::move(w));
    }
}

void enqueue(Write w) {
    state().waiting.push_back(std::move(w));  // behind the held ones, which go first
    process();
}

// Once GTK is done with the request in hand: the held writes replace the data it answers from.
void process_when_idle() {
    g_idle_add(
        [](gpointer) {
            process();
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

// The delivery ends: whoever waits for its outcome is told, and the paste is over.
void finish(PasteOutcome outcome) {
    Clipboard& c = state();
    stop_delivering();
    c.give_back_due = true;
    if (!c.delivery || c.delivery->outcome) return;
    c.delivery->outcome = outcome;
    auto told = std::move(c.delivery->told);
    for (auto& tell : told) tell(outcome);
}

void delivered(PasteOutcome outcome) {
    if (!state().delivering) return;
    finish(outcome);
    process_when_idle();
}

gboolean on_bound(gpointer) {
    state().timer = 0;
    log_line("[paste] No application asked for the pasted text in time; the clipboard is restored");
    finish(PasteOutcome::not_taken);
    process();
    return G_SOURCE_REMOVE;
}

// What a clipboard manager is offered of `content`: the text in the forms text readers ask
// for, or each target as it was offered.
std::vector<SelectionTarget> selection_targets(const Content& content) {
    std::vector<SelectionTarget> out;
    if (content.text) {
        for (const char* name : {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8"})
            out.push_back({name, "UTF8_STRING", 8, *content.text});
        // STRING is Latin-1: offered when the text is.
        gsize written = 0;
        if (gchar* latin1 =
                g_convert(content.text->data(), static_cast<gssize>(content.text->size()),
                          "ISO-8859-1", "UTF-8", nullptr, &written, nullptr)) {
            out.push_back({"STRING", "STRING", 8, std::string(latin1, written)});
            g_free(latin1);
        }
    }
    out.insert(out.end(), content.targets.begin(), content.targets.end());
    return out;
}

}  // namespace

void clipboard_write_text(std::string text, std::function<void(Status)> done) {
    enqueue(Write{false, std::move(text), std::move(done)});
}

void clipboard_paste_text(std::string text, std::function<void(Status)> done) {
    enqueue(Write{true, std::move(text), std::move(done)});
}

void clipboard_give_back() {
    state().give_back_due = true;
    process();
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

void clipboard_hand_over() {
    Clipboard& c = state();
    stop_delivering();
    // A paste's own text is never handed over: the user's clipboard takes its place first.
    if (c.pasting) give_back();
    if (!c.owned || !c.serving) return;
    Display* x = xdisplay();
    if (!x) return;
    const auto targets = selection_targets(*c.serving);
    const auto started = Clock::now();
    const StoreOutcome outcome =
        store_with_clipboard_manager(DisplayString(x), targets, kQuitStoreBound);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    switch (outcome) {
        case StoreOutcome::stored:
            logf("[paste] The clipboard manager stored the user's clipboard ({:.1f} s)", took);
            break;
        case StoreOutcome::no_manager:
            break;
        case StoreOutcome::refused:
            logf("[paste] The clipboard manager did not store the user's clipboard ({:.1f} s)",
                 took);
            break;
        case StoreOutcome::no_answer:
            logf(
                "[paste] The clipboard manager did not answer within {:.1f} s; the user's "
                "clipboard ends with the program",
                std::chrono::duration<double>(kQuitStoreBound).count());
            break;
    }
}

void clipboard_keystroke_coming() { ++state().keystrokes_coming; }

void clipboard_keystroke_done() {
    Clipboard& c = state();
    if (c.keystrokes_coming > 0) --c.keystrokes_coming;
    c.give_back_due = true;
    process();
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
    process_when_idle();
}

void clipboard_paste_not_sent() {
    Clipboard& c = state();
    // An earlier keystroke for the same text still waits for its target.
    if (c.delivery && !c.delivery->told.empty()) return;
    c.delivery.reset();
    if (!c.delivering) return;
    stop_delivering();
    process_when_idle();
}

}  // namespace mx::shell
