#include "shell/clipboard_service.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
// X after GTK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#undef Status

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/clipboard_reader.h"
#include "shell/selection_owner.h"

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;

// What the clipboard holds when this program owns it: a text of ours in every text form, or what
// another program offered. Null: nothing (a clipboard without an owner, or one nothing could be
// read of).
using Held = SelectionTargets;

struct Write {
    bool paste;  // a paste's text, in place of the user's clipboard; else the user's own copy
    std::string text;
    std::function<void(Result<ClipboardKept>)> done;
    ClipboardKept kept = ClipboardKept::whole;  // of the user's clipboard, for a paste
};

// One paste, from keeping the user's clipboard to giving it back.
enum class Paste {
    none,     // no paste's text is on the clipboard
    keeping,  // the user's clipboard is read; the text takes its place next
    offered,  // the text is on the clipboard, in place of `users`
    over,     // the paste is over: `users` goes back once no keystroke waits (then none)
};

// What the last paste keystroke delivers to.
struct Delivery {
    enum class Phase {
        waiting,     // the keystroke went out; the target has not asked for the text
        being_read,  // it asked for the text (a list of targets alone is no paste)
        ended,       // `outcome` is known, or the delivery was given up
    };
    Phase phase = Phase::waiting;
    PasteTarget target;
    std::optional<pid_t> pid;       // the target's process, where the server knows it
    std::map<Window, bool> front;   // requestors' clients: whether of the target's process
    Clock::time_point first_asked;  // being read since
    std::optional<PasteOutcome> outcome;
    std::vector<std::function<void(PasteOutcome)>> told;  // waiting for the outcome
};

struct Clipboard {
    // The clipboard's owner when it is this program, on a connection of its own that the main
    // loop watches.
    ClipboardConnection x;
    bool tried = false;
    std::unique_ptr<SelectionOwner> owner;
    Paste paste = Paste::none;
    Held users;                  // what the paste's text took the place of (offered, over)
    bool end_once_kept = false;  // keeping: the paste was over before its text went on
    int keystrokes_coming = 0;
    std::optional<Delivery> delivery;
    std::deque<Write> waiting;
    guint timer = 0;  // the delivery's bound
    guint quiet = 0;  // the target's quiet time after a request
    // Another program took the clipboard: counted, so a reading can tell it is out of date.
    std::uint64_t owner_changes = 0;
};

Clipboard& state() {
    static auto* c = new Clipboard;
    return *c;
}

bool owned() {
    const Clipboard& c = state();
    return c.owner && c.owner->owns();
}

// A keystroke's delivery is under way: writes wait for it.
bool delivering() {
    const Clipboard& c = state();
    return c.delivery && c.delivery->phase != Delivery::Phase::ended;
}

Display* xdisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

Window selection_owner() {
    const Clipboard& c = state();
    return c.x.d ? XGetSelectionOwner(c.x.d, c.x.clipboard) : 0;
}

// The process of the client that made `resource` (any of its ids), where the server knows it:
// an application may ask for the clipboard over a connection other than its window's.
std::optional<pid_t> client_pid(Window resource) {
    Display* x = xdisplay();
    int event_base = 0, error_base = 0;
    if (!x || !XResQueryExtension(x, &event_base, &error_base)) return std::nullopt;
    XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    const bool answered = XResQueryClientIds(x, 1, &spec, &n, &ids) == Success;
    gdk_x11_display_error_trap_pop_ignored(display);
    std::optional<pid_t> pid;
    for (long i = 0; answered && i < n && !pid; ++i)
        if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
    if (ids) XResClientIdsDestroy(n, ids);
    return pid;
}

// Whether a request of `requestor` comes from the application the keystroke went to: the same
// client, or another client of its process.
bool from_target(Delivery& d, Window requestor) {
    const PasteTarget& t = d.target;
    if (!t.client || requestor == 0) return false;
    const Window client = requestor & ~static_cast<Window>(t.resource_mask);
    if (client == *t.client) return true;
    auto [known, fresh] = d.front.try_emplace(client, false);
    if (fresh) {
        const auto pid = client_pid(requestor);
        known->second = pid && d.pid && *pid == *d.pid;
    }
    return known->second;
}

// ---- Owning the clipboard.

void process();
void delivered(PasteOutcome outcome);
void request_seen(Window requestor, bool for_data);

// Another program took the clipboard, the user's own copy maybe: the keystroke delivers its
// content, not ours, and nothing older may be written over it.
void on_lost() {
    Clipboard& c = state();
    if (c.paste != Paste::keeping) c.paste = Paste::none;
    c.users = nullptr;
    if (!delivering()) return;
    if (c.delivery->phase == Delivery::Phase::being_read) return delivered(PasteOutcome::taken);
    log_line(
        "[paste] Another program took the clipboard before the application asked for the pasted "
        "text; its content stays");
    delivered(PasteOutcome::unknown);
}

// What the owner's connection has received, also what Xlib queued during a round trip of ours
// (the descriptor shows nothing for those).
void drain() {
    Clipboard& c = state();
    while (c.x.d && XPending(c.x.d)) {
        XEvent e;
        XNextEvent(c.x.d, &e);
        if (c.x.fixes_event >= 0 && e.type == c.x.fixes_event) {
            const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            // A clipboard left without an owner is not another program's copy.
            if (f.selection == c.x.clipboard && f.owner != None && !this_programs_window(f.owner))
                ++c.owner_changes;
            continue;
        }
        c.owner->handle(e);
    }
}

// The owner's connection, opened at the first write.
bool open_owner() {
    Clipboard& c = state();
    if (c.tried) return c.x.d != nullptr;
    c.tried = true;
    c.x = open_clipboard_connection(XFixesSetSelectionOwnerNotifyMask, drain,
                                    "The clipboard cannot be owned");
    if (!c.x.d) return false;
    c.owner = std::make_unique<SelectionOwner>(c.x.d);
    c.owner->on_lost = on_lost;
    // Every request for what we own, as it comes in: the application's reading is made of a
    // list of targets and the text, often several of each.
    c.owner->on_request = [](SeenRequest r) { request_seen(r.requestor, r.for_data); };
    return true;
}

// Makes us the clipboard's owner with `content`; false when the server would not.
bool own(Held content) {
    Clipboard& c = state();
    if (!open_owner() || !content) return false;
    const bool set = c.owner->own(std::move(content));
    // Requests that came during the round trips are answered now, not at the loop's next turn.
    drain();
    // No store request to a clipboard manager: a manager that stores the text takes the clipboard
    // over from us, so the application in front would get its copy, or the one it holds once we
    // give the user's back. The user's clipboard goes to the manager only when the program ends.
    return set && owned();
}

// The clipboard without an owner, as the user had it.
void give_up() {
    Clipboard& c = state();
    if (c.owner) c.owner->give_up();
}

// ---- The paste's writes and the give-back, in order.

void own_text(Write& w) {
    if (own(std::make_shared<const std::vector<SelectionTarget>>(text_targets(w.text))))
        return w.done(w.kept);
    if (w.paste) log_line("[paste] The clipboard could not be taken over; the text was not pasted");
    w.done(err("the clipboard could not be taken over"));
}

// How often a paste reads the user's clipboard at most, when other programs keep taking it.
constexpr int kMostReads = 3;

// Reads the user's clipboard for the paste `w`, then puts its text in its place. Another program
// that took the clipboard meanwhile holds the user's newest copy: that is read instead.
void read_users(Write w, int reads) {
    const Window owner = selection_owner();
    drain();  // changes before the round trip are not the read's
    const std::uint64_t changes = state().owner_changes;
    read_clipboard([w = std::move(w), reads, changes, owner](ClipboardRead read) mutable {
        Clipboard& c = state();
        drain();  // ownership changes up to now are counted
        // An owner that gave the clipboard up without a successor (a file manager's cut, once
        // read) leaves what was read of it the user's.
        const Window now = selection_owner();
        const bool changed = c.owner_changes != changes || (now != owner && now != None);
        if (changed && reads < kMostReads) return read_users(std::move(w), reads + 1);
        const bool over = c.end_once_kept;
        c.end_once_kept = false;
        w.kept = !read.too_large.empty() || !read.left_out.empty() ? ClipboardKept::too_large
                 : !read.whole()                                   ? ClipboardKept::owner_silent
                                                                   : ClipboardKept::whole;
        c.users =
            read.targets.empty()
                ? nullptr
                : std::make_shared<const std::vector<SelectionTarget>>(std::move(read.targets));
        c.paste = over ? Paste::over : Paste::offered;
        own_text(w);
        if (!owned()) {
            c.paste = Paste::none;
            c.users = nullptr;
        }
        process();
    });
}

// The user's clipboard goes back: what was kept, or no owner when nothing was.
void give_back() {
    Clipboard& c = state();
    c.paste = Paste::none;
    Held users = std::move(c.users);
    if (!owned()) return;  // not ours to give back any more
    if (users)
        own(std::move(users));
    else
        give_up();
}

void apply(Write w) {
    Clipboard& c = state();
    if (!w.paste) {
        // The user's own copy replaces whatever was kept for them.
        c.paste = Paste::none;
        c.users = nullptr;
        return own_text(w);
    }
    // The user's clipboard is kept already: this text takes the earlier paste's place.
    if (c.paste == Paste::offered && owned()) return own_text(w);
    // Without an owner the reader may still hold the read of one that left: read it then.
    if (owned()) {
        end_keeping();
        c.users = c.owner->serving();
        c.paste = Paste::offered;
        own_text(w);
        if (!owned()) {
            c.paste = Paste::none;
            c.users = nullptr;
        }
        return;
    }
    c.paste = Paste::keeping;
    read_users(std::move(w), 1);
}

// The writes held back go ahead, once no keystroke waits for its application and no reading is
// under way; a paste that is over gives the user's clipboard back first.
void process() {
    Clipboard& c = state();
    while (!delivering() && c.keystrokes_coming == 0 && c.paste != Paste::keeping) {
        if (c.paste == Paste::over) {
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
    open_owner();
    state().waiting.push_back(std::move(w));  // behind the held ones, which go first
    process();
}

// Once the request in hand is answered: the held writes replace the data it is answered from.
void process_when_idle() {
    g_idle_add(
        [](gpointer) {
            process();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void stop_timers() {
    Clipboard& c = state();
    if (c.timer) g_source_remove(c.timer);
    if (c.quiet) g_source_remove(c.quiet);
    c.timer = c.quiet = 0;
}

// Nothing will come for the paste's text any more (its keystroke was delivered or not sent, or
// the page says it is over): the user's clipboard goes back once nothing waits.
void end_paste() {
    Clipboard& c = state();
    if (c.paste == Paste::keeping)
        c.end_once_kept = true;
    else if (c.paste == Paste::offered)
        c.paste = Paste::over;
}

// The delivery ends: whoever waits for its outcome is told, and the paste is over.
void finish(PasteOutcome outcome) {
    Clipboard& c = state();
    stop_timers();
    end_paste();
    if (!c.delivery || c.delivery->outcome) return;
    c.delivery->phase = Delivery::Phase::ended;
    if (outcome == PasteOutcome::taken)
        log_line("[paste] The application in front took the pasted text");
    c.delivery->outcome = outcome;
    auto told = std::move(c.delivery->told);
    for (auto& tell : told) tell(outcome);
}

void delivered(PasteOutcome outcome) {
    if (!delivering()) return;
    finish(outcome);
    process_when_idle();
}

gboolean on_bound(gpointer) {
    Clipboard& c = state();
    c.timer = 0;
    // An application still reading at the bound has the text by now, or never gets it whole.
    if (c.delivery && c.delivery->phase == Delivery::Phase::being_read) {
        finish(PasteOutcome::taken);
    } else {
        log_line(
            "[paste] No application asked for the pasted text in time; the clipboard is "
            "restored");
        finish(PasteOutcome::not_taken);
    }
    process();
    return G_SOURCE_REMOVE;
}

gboolean on_quiet(gpointer) {
    state().quiet = 0;
    finish(PasteOutcome::taken);
    process();
    return G_SOURCE_REMOVE;
}

// A request for what we own. The delivery's target reads the clipboard with a few of them (a
// list of targets and the text, then both again, within milliseconds), and the text stays until
// it has been quiet for a while: once the user's clipboard is back, what it asks next would get
// that, or make it give up its paste. A list of targets alone is not a paste.
void request_seen(Window requestor, bool for_data) {
    Clipboard& c = state();
    if (!delivering() || !from_target(*c.delivery, requestor)) return;
    Delivery& d = *c.delivery;
    const auto now = Clock::now();
    if (for_data && d.phase == Delivery::Phase::waiting) {
        d.phase = Delivery::Phase::being_read;
        d.first_asked = now;
    }
    if (d.phase != Delivery::Phase::being_read) return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(d.first_asked + kPasteReadBound - now);
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), kPasteQuietTime);
    if (c.quiet) g_source_remove(c.quiet);
    c.quiet = g_timeout_add(static_cast<guint>(wait.count()), on_quiet, nullptr);
}

}  // namespace

void clipboard_write_text(std::string text, std::function<void(Status)> done) {
    enqueue(Write{false, std::move(text), [done = std::move(done)](Result<ClipboardKept> r) {
                      done(r ? Status{} : Status{err(r.error())});
                  }});
}

void clipboard_paste_text(std::string text, std::function<void(Result<ClipboardKept>)> done) {
    enqueue(Write{true, std::move(text), std::move(done)});
}

void clipboard_give_back() {
    end_paste();
    process();
}

void clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> d(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            (*d)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        cb);
}

void clipboard_hand_over() {
    Clipboard& c = state();
    drain();
    stop_timers();
    if (c.delivery) c.delivery->phase = Delivery::Phase::ended;
    // A paste's own text is never handed over: the user's clipboard takes its place first.
    if (c.paste == Paste::offered || c.paste == Paste::over) give_back();
    if (!owned() || !c.owner->serving()) return;
    const auto started = Clock::now();
    const StoreOutcome outcome = c.owner->store_with_manager(kQuitStoreBound);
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
    end_paste();
    process();
}

void clipboard_paste_starting(PasteTarget target) {
    Clipboard& c = state();
    drain();  // a copy the user made just now is seen
    if (!owned()) {
        log_line(
            "[paste] Another program took the clipboard before the paste keystroke; its "
            "content stays");
        c.delivery = Delivery{};
        c.delivery->phase = Delivery::Phase::ended;
        c.delivery->target = target;
        c.delivery->outcome = PasteOutcome::unknown;
        return;
    }
    // A second keystroke for the same text: whoever waits for the first waits for this one.
    auto told = delivering() ? std::move(c.delivery->told)
                             : std::vector<std::function<void(PasteOutcome)>>{};
    stop_timers();
    c.delivery = Delivery{};
    c.delivery->target = target;
    c.delivery->told = std::move(told);
    if (target.client) c.delivery->pid = client_pid(*target.client);
    c.timer = g_timeout_add(static_cast<guint>(kPasteDeliveryBound.count()), on_bound, nullptr);
}

void clipboard_paste_sent(std::function<void(PasteOutcome)> outcome) {
    Clipboard& c = state();
    if (!c.delivery) return outcome(PasteOutcome::unknown);
    if (c.delivery->outcome) return outcome(*c.delivery->outcome);
    c.delivery->told.push_back(std::move(outcome));
}

void clipboard_end_paste_wait() {
    Clipboard& c = state();
    if (!delivering()) return;
    // It is reading already: it has the text.
    if (c.delivery->phase == Delivery::Phase::being_read) {
        finish(PasteOutcome::taken);
        return process_when_idle();
    }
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
    const bool was = delivering();
    c.delivery.reset();
    if (!was) return;
    stop_timers();
    process_when_idle();
}

}  // namespace mx::shell
