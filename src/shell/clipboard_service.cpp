#include "shell/clipboard_service.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
// X after GTK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#undef Status

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "shell/clipboard_reader.h"
#include "shell/main_thread.h"
#include "shell/selection_owner.h"

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;
using On = PasteConversation::On;
using Do = PasteConversation::Do;
using Event = PasteConversation::Event;

// Who the last paste keystroke went to.
struct Front {
    PasteTarget target;
    std::optional<pid_t> pid;      // the target's process, where the server knows it
    std::map<Window, bool> known;  // requestors' clients: whether of the target's process
};

struct Clipboard {
    // The clipboard's owner when it is this program, on a connection of its own that the main
    // loop watches.
    ClipboardConnection x;
    bool tried = false;
    std::unique_ptr<SelectionOwner> owner;
    PasteConversation paste;
    std::uint64_t next_write = 0;
    std::map<std::uint64_t, std::function<void(Result<ClipboardKept>)>> writes;  // by id
    Front front;
    std::vector<std::function<void(PasteOutcome)>> told;  // waiting for the outcome
    guint timer = 0;                                      // the delivery's bound
    guint quiet = 0;                                      // the target's quiet time after a request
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
bool from_front(Front& f, Window requestor) {
    const PasteTarget& t = f.target;
    if (!t.client || requestor == 0) return false;
    const Window client = requestor & ~static_cast<Window>(t.resource_mask);
    if (client == *t.client) return true;
    auto [known, fresh] = f.known.try_emplace(client, false);
    if (fresh) {
        const auto pid = client_pid(requestor);
        known->second = pid && f.pid && *pid == *f.pid;
    }
    return known->second;
}

// ---- The paste's conversation, carried out.

void feed(const Event& e);

void read_users();
bool own(SelectionTargets content);
void give_up();

gboolean on_bound(gpointer) {
    state().timer = 0;
    feed({On::bound_fired});
    return G_SOURCE_REMOVE;
}

gboolean on_quiet(gpointer) {
    state().quiet = 0;
    feed({On::quiet_fired});
    return G_SOURCE_REMOVE;
}

void rearm(guint& timer, std::chrono::milliseconds wait, GSourceFunc fired) {
    if (timer) g_source_remove(timer);
    timer = g_timeout_add(static_cast<guint>(wait.count()), fired, nullptr);
}

void tell(PasteOutcome outcome) {
    auto told = std::move(state().told);
    state().told.clear();
    for (auto& t : told) t(outcome);
}

void finish_write(std::uint64_t id, Result<ClipboardKept> result) {
    Clipboard& c = state();
    const auto w = c.writes.find(id);
    if (w == c.writes.end()) return;
    auto done = std::move(w->second);
    c.writes.erase(w);
    done(std::move(result));
}

void carry_out(const PasteConversation::Action& a) {
    Clipboard& c = state();
    switch (a.what) {
        case Do::read_users:
            return read_users();
        case Do::end_keeping:
            return end_keeping();
        case Do::take: {
            const bool ok = own(a.content);
            return feed({.on = On::taken, .ok = ok});
        }
        case Do::give_up:
            return give_up();
        case Do::written:
            return finish_write(a.id, a.kept);
        case Do::not_written:
            return finish_write(a.id, err("the clipboard could not be taken over"));
        case Do::arm_bound:
            return rearm(c.timer, a.wait, on_bound);
        case Do::arm_quiet:
            return rearm(c.quiet, a.wait, on_quiet);
        case Do::cancel_timers:
            if (c.timer) g_source_remove(c.timer);
            if (c.quiet) g_source_remove(c.quiet);
            c.timer = c.quiet = 0;
            return;
        case Do::tell:
            return tell(a.outcome);
        case Do::go_on_later:
            g_idle_add(
                [](gpointer) {
                    feed({On::idle});
                    return G_SOURCE_REMOVE;
                },
                nullptr);
            return;
        case Do::log:
            return log_line(a.line);
    }
}

void feed(const Event& e) {
    for (const auto& a : state().paste.handle(e)) carry_out(a);
}

// ---- Owning the clipboard.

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
    // Another program took the clipboard, the user's own copy maybe.
    c.owner->on_lost = [] { feed({On::lost}); };
    // Every request for what we own, as it comes in: the application's reading is made of a
    // list of targets and the text, often several of each.
    c.owner->on_request = [](SeenRequest r) {
        Clipboard& c = state();
        if (c.paste.delivery() != PasteConversation::Delivery::waiting &&
            c.paste.delivery() != PasteConversation::Delivery::being_read)
            return;
        feed({.on = On::request,
              .from_front = from_front(c.front, r.requestor),
              .for_data = r.for_data,
              .at = Clock::now()});
    };
    return true;
}

// Makes us the clipboard's owner with `content`; false when the server would not.
bool own(SelectionTargets content) {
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

// Reads the user's clipboard for the paste in hand. Another program that took the clipboard
// meanwhile holds the user's newest copy: the conversation has it read instead.
void read_users() {
    const Window owner = selection_owner();
    drain();  // changes before the round trip are not the read's
    const std::uint64_t changes = state().owner_changes;
    read_clipboard([changes, owner](ClipboardRead read) {
        Clipboard& c = state();
        drain();  // ownership changes up to now are counted
        // An owner that gave the clipboard up without a successor (a file manager's cut, once
        // read) leaves what was read of it the user's.
        const Window now = selection_owner();
        const bool changed = c.owner_changes != changes || (now != owner && now != None);
        const ClipboardKept kept = !read.too_large.empty() || !read.left_out.empty()
                                       ? ClipboardKept::too_large
                                   : !read.whole() ? ClipboardKept::owner_silent
                                                   : ClipboardKept::whole;
        feed({.on = On::read_done,
              .content =
                  std::make_shared<const std::vector<SelectionTarget>>(std::move(read.targets)),
              .kept = kept,
              .changed = changed});
    });
}

void enqueue(bool paste, std::string text, std::function<void(Result<ClipboardKept>)> done) {
    Clipboard& c = state();
    open_owner();
    const std::uint64_t id = ++c.next_write;
    c.writes.emplace(id, std::move(done));
    feed({.on = On::write, .id = id, .paste = paste, .text = std::move(text)});
}

}  // namespace

void clipboard_write_text(std::string text, std::function<void(Status)> done) {
    enqueue(false, std::move(text), [done = std::move(done)](Result<ClipboardKept> r) {
        done(r ? Status{} : Status{err(r.error())});
    });
}

void clipboard_paste_text(std::string text, std::function<void(Result<ClipboardKept>)> done) {
    enqueue(true, std::move(text), std::move(done));
}

void clipboard_give_back() { feed({On::paste_over}); }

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
    feed({On::hand_over});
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

void clipboard_end_paste_wait() { feed({On::next_dictation}); }

PasteKeystroke::PasteKeystroke() {
    run_on_main([] { feed({On::keystroke_coming}); });
}

PasteKeystroke::~PasteKeystroke() {
    run_on_main([] { feed({On::keystroke_done}); });
}

PasteKeystroke::Going PasteKeystroke::going_out(PasteTarget target) {
    Going going;
    // A second keystroke for the same paste is a PasteKeystroke of its own.
    if (std::exchange(gone_, true)) {
        going.said_ = true;
        return going;
    }
    run_on_main([target] {
        Clipboard& c = state();
        drain();  // a copy the user made just now is seen
        const bool ours = owned();
        c.front =
            Front{target, ours && target.client ? client_pid(*target.client) : std::nullopt, {}};
        feed({.on = On::keystroke_start, .ok = ours});
    });
    return going;
}

void PasteKeystroke::Going::sent(std::function<void(PasteOutcome)> outcome) && {
    if (std::exchange(said_, true) || !outcome) return;
    run_on_main([&] {
        state().told.push_back(std::move(outcome));
        feed({On::keystroke_sent});
    });
}

void PasteKeystroke::Going::not_sent() && {
    if (std::exchange(said_, true)) return;
    run_on_main([] { feed({On::keystroke_not_sent}); });
}

}  // namespace mx::shell
