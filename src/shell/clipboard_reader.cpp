#include "shell/clipboard_reader.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
// X after GDK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A longer list of targets is cut: every target asked for is a request the owner answers.
constexpr std::size_t kTargetsRead = 64;
// The owner's list is read this far: conversation targets and other image forms are left out of
// it.
constexpr std::size_t kListedAtMost = 4 * kTargetsRead * sizeof(long);
// Keeping ends this long after it began, when no paste has come: a long recording's paste reads
// at its own time then, and the user's programs are not asked again for every copy meanwhile.
constexpr std::chrono::minutes kKeepingLapse{5};

// Without a usable list of targets, the text is asked for in these forms.
constexpr std::string_view kTextForms[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING",
                                           "TEXT"};

bool conversation_target(std::string_view name) {
    // Targets of the selection conversation itself, or asking the owner to do something.
    static constexpr std::string_view kSkipped[] = {
        "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
        "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "CLIPBOARD_MANAGER"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

bool text_form(std::string_view name) {
    return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
           name.starts_with("text/plain");
}

bool image_form(std::string_view name) { return name.starts_with("image/"); }

// An atom's name as it may go into the log: another program chose it.
std::string printable(std::string_view name) {
    std::string out;
    for (unsigned char ch : name.substr(0, 80)) out += ch >= 0x20 && ch < 0x7f ? char(ch) : '?';
    return out;
}

std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// One read of one owner's clipboard.
struct Read {
    Window window = None;  // the requestor, ours: it goes with the read
    Window owner = None;
    std::vector<std::string> names;  // the targets to keep, in the owner's order
    std::vector<Atom> atoms;         // theirs
    std::vector<std::optional<SelectionTarget>> answers;
    std::vector<std::size_t> order;  // indices of `names`, in the order they are asked for
    std::size_t next = 0;            // in `order`
    bool listing = true;             // the request in hand is the list of targets
    std::size_t asked = 0;           // else the index of the target in hand
    Atom property = None;            // where its answer goes
    bool incremental = false;        // it comes in pieces
    SelectionTarget incoming;
    bool answered = false;  // the owner has answered something
    bool over = false;
    bool put_off = false;  // this program's own clipboard: read only when a paste asks
    std::size_t kept = 0;
    ClipboardRead result;
    guint timer = 0;
};

struct Reader {
    Display* d = nullptr;
    bool tried = false;
    int fixes_event = -1;  // XFixes's selection notify, -1 without the extension
    Atom clipboard = None, targets = None, incr = None, targets_property = None;
    std::vector<Atom> properties;  // one for each target of a read, so stray pieces don't mix
    std::unique_ptr<Read> read;
    bool keeping = false;
    guint lapse = 0;
    std::vector<std::function<void(ClipboardRead)>> waiting;
    guint wait_timer = 0;
    bool draining = false;
    bool owner_changed = false;  // seen while draining, handled once the queue is empty
};

Reader& reader() {
    static auto* r = new Reader;
    return *r;
}

void drain();
void handle(const XEvent& e);

bool open() {
    Reader& r = reader();
    if (r.tried) return r.d != nullptr;
    r.tried = true;
    // A connection of its own: the transfers are read piece by piece, within their bounds,
    // where GTK would receive an endless one for as long as it lasts.
    const auto c = open_clipboard_connection(XFixesSetSelectionOwnerNotifyMask |
                                                 XFixesSelectionWindowDestroyNotifyMask |
                                                 XFixesSelectionClientCloseNotifyMask,
                                             drain, "The user's clipboard cannot be read");
    if (!c.d) return false;
    r.d = c.d;
    r.clipboard = c.clipboard;
    r.fixes_event = c.fixes_event;
    r.targets = XInternAtom(r.d, "TARGETS", False);
    r.incr = XInternAtom(r.d, "INCR", False);
    r.targets_property = XInternAtom(r.d, "MURMELIX_TARGETS", False);
    return true;
}

Atom property_for(std::size_t index) {
    Reader& r = reader();
    while (r.properties.size() <= index) {
        const std::string name = "MURMELIX_CLIPBOARD_" + std::to_string(r.properties.size());
        r.properties.push_back(XInternAtom(r.d, name.c_str(), False));
    }
    return r.properties[index];
}

void stop_timer(guint& timer) {
    if (timer) g_source_remove(timer);
    timer = 0;
}

// The read is over: what it kept, and what it could not, is its result.
void end_read(Read& read) {
    if (read.over) return;
    read.over = true;
    stop_timer(read.timer);
    ClipboardRead& out = read.result;
    for (auto& answer : read.answers)
        if (answer) out.targets.push_back(std::move(*answer));
    read.answers.clear();
    if (out.owner_silent)
        logf(
            "[paste] The clipboard's owner did not answer within {} s: nothing of the user's "
            "clipboard could be read, so nothing of it comes back after the paste",
            seconds(kOwnerSilenceBound));
    else if (!out.unanswered.empty())
        logf(
            "[paste] The clipboard's owner did not answer in time: {} could not be read and "
            "will not come back after the paste",
            listed(out.unanswered));
    if (!out.too_large.empty())
        logf("[paste] {} could not be kept: more than {} MiB of the clipboard in all",
             listed(out.too_large), kClipboardKeptBytes >> 20);
    Reader& r = reader();
    if (read.window != None) XDestroyWindow(r.d, read.window);
    read.window = None;
}

// The pastes waiting are told what was read; the keeping ends.
void deliver() {
    Reader& r = reader();
    stop_timer(r.wait_timer);
    auto read = std::move(r.read);
    auto result = std::make_shared<ClipboardRead>();
    if (read) {
        end_read(*read);
        *result = std::move(read->result);
    }
    for (auto& done : std::exchange(r.waiting, {})) {
        // From the loop's next turn: the caller's state is its own again by then.
        auto* call = new std::pair{std::move(done), result};
        g_idle_add(
            [](gpointer p) -> gboolean {
                std::unique_ptr<
                    std::pair<std::function<void(ClipboardRead)>, std::shared_ptr<ClipboardRead>>>
                    call(static_cast<std::pair<std::function<void(ClipboardRead)>,
                                               std::shared_ptr<ClipboardRead>>*>(p));
                call->first(*call->second);
                return G_SOURCE_REMOVE;
            },
            call);
    }
}

void read_over() {
    Reader& r = reader();
    if (r.read) end_read(*r.read);
    if (!r.waiting.empty()) deliver();
}

void ask(Read& read, Atom target, Atom property) {
    Reader& r = reader();
    read.property = property;
    read.incremental = false;
    stop_timer(read.timer);
    XConvertSelection(r.d, r.clipboard, target, property, read.window, CurrentTime);
    XFlush(r.d);
    const auto bound = read.answered ? kOwnerAnswerBound : kOwnerSilenceBound;
    read.timer = g_timeout_add(
        static_cast<guint>(bound.count()),
        [](gpointer) -> gboolean {
            Reader& r = reader();
            Read& read = *r.read;
            read.timer = 0;  // ends with this call
            // An owner that does not answer one request answers none after it: it is busy
            // or has stopped, and the rest would only wait behind it.
            if (read.listing) {
                read.result.owner_silent = true;
            } else {
                for (std::size_t i = read.next - 1; i < read.order.size(); ++i)
                    read.result.unanswered.push_back(printable(read.names[read.order[i]]));
            }
            read_over();
            drain();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// The next target, or the end of the read.
void ask_next(Read& read) {
    if (read.next >= read.order.size()) return read_over();
    read.listing = false;
    read.asked = read.order[read.next++];
    ask(read, read.atoms[read.asked], property_for(read.asked));
}

// The targets to keep, and the order they are asked for in: the text, html, the owner's own
// image form, then the rest in the owner's order.
void plan(Read& read, const std::vector<Atom>& atoms, std::vector<std::string> offered) {
    bool image = false;
    for (std::size_t i = 0; i < offered.size() && read.names.size() < kTargetsRead; ++i) {
        std::string& name = offered[i];
        if (conversation_target(name) ||
            std::find(read.names.begin(), read.names.end(), name) != read.names.end())
            continue;
        if (image_form(name)) {
            if (image) continue;  // the same picture once more, in another encoding
            image = true;
        }
        read.names.push_back(std::move(name));
        read.atoms.push_back(atoms[i]);
    }
    read.answers.resize(read.names.size());
    auto rank = [&](std::size_t i) {
        const std::string& n = read.names[i];
        return text_form(n) ? 0 : n == "text/html" ? 1 : image_form(n) ? 2 : 3;
    };
    for (std::size_t i = 0; i < read.names.size(); ++i) read.order.push_back(i);
    std::stable_sort(read.order.begin(), read.order.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
}

// A property's value, taken off our window; `limit` bytes at most. Read whole, it is deleted (the
// next piece of a transfer in pieces follows then); one that is not stays until the window goes.
struct Value {
    Atom type = None;
    int format = 8;
    std::string bytes;  // 32-bit items as C longs, as Xlib hands them over
    bool too_large = false;
};

std::optional<Value> take(Window w, Atom property, std::size_t limit) {
    Reader& r = reader();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(r.d, w, property, 0, static_cast<long>(limit / 4 + 1), True,
                           AnyPropertyType, &type, &format, &n, &after, &data) != Success)
        return std::nullopt;
    Value v;
    v.type = type;
    v.format = format;
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) v.bytes.assign(reinterpret_cast<const char*>(data), n * unit);
    if (data) XFree(data);
    v.too_large = after > 0 || v.bytes.size() > limit;
    if (v.too_large) v.bytes = std::string();
    return v;
}

std::string atom_name(Atom a) {
    if (a == None) return "";
    char* n = XGetAtomName(reader().d, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
}

std::size_t room(const Read& read) { return kClipboardKeptBytes - read.kept; }

void too_large(Read& read) {
    read.result.too_large.push_back(printable(read.names[read.asked]));
    ask_next(read);
}

void keep(Read& read, SelectionTarget target) {
    read.kept += target.bytes.size();
    read.answers[read.asked] = std::move(target);
    ask_next(read);
}

void on_list(Read& read, const std::optional<Value>& v) {
    Reader& r = reader();
    std::vector<Atom> atoms;
    std::vector<std::string> offered;
    if (v && !v->too_large && v->format == 32 && (v->type == XA_ATOM || v->type == r.targets)) {
        atoms.resize(v->bytes.size() / sizeof(long));
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            long item = 0;
            std::memcpy(&item, v->bytes.data() + i * sizeof(long), sizeof(long));
            atoms[i] = static_cast<Atom>(item);
        }
        std::vector<char*> names(atoms.size());
        if (!atoms.empty() &&
            XGetAtomNames(r.d, atoms.data(), static_cast<int>(atoms.size()), names.data())) {
            for (char* n : names) {
                offered.emplace_back(n ? n : "");
                if (n) XFree(n);
            }
        }
        if (offered.size() != atoms.size()) atoms.clear(), offered.clear();
    }
    if (atoms.empty()) {
        log_line(
            "[paste] The clipboard's owner did not list its targets; its text is asked for "
            "directly");
        for (std::string_view form : kTextForms) {
            atoms.push_back(XInternAtom(r.d, std::string(form).c_str(), False));
            offered.emplace_back(form);
        }
    }
    plan(read, atoms, std::move(offered));
    ask_next(read);
}

void on_notify(const XSelectionEvent& e) {
    Reader& r = reader();
    if (!r.read || r.read->over || e.requestor != r.read->window || e.selection != r.clipboard)
        return;
    Read& read = *r.read;
    if (e.property != None && e.property != read.property) return;  // an earlier request's
    read.answered = true;
    if (read.listing)
        return on_list(read, e.property == None ? std::nullopt
                                                : take(read.window, read.property, kListedAtMost));
    if (e.property == None) return ask_next(read);  // refused: nothing to keep of it
    auto v = take(read.window, read.property, room(read));
    if (!v) return ask_next(read);
    if (v->type == r.incr) {
        // Pieces follow, each once we have taken the one before; the size it announces is
        // only a lower bound.
        long announced = 0;
        if (v->bytes.size() >= sizeof(long)) std::memcpy(&announced, v->bytes.data(), sizeof(long));
        if (announced < 0 || static_cast<std::size_t>(announced) > room(read))
            return too_large(read);
        read.incremental = true;
        read.incoming = SelectionTarget{read.names[read.asked], "", 8, {}};
        return;
    }
    if (v->too_large) return too_large(read);
    keep(read, SelectionTarget{read.names[read.asked], atom_name(v->type), v->format,
                               std::move(v->bytes)});
}

void on_piece(const XPropertyEvent& e) {
    Reader& r = reader();
    if (!r.read || r.read->over || !r.read->incremental || e.window != r.read->window ||
        e.atom != r.read->property || e.state != PropertyNewValue)
        return;
    Read& read = *r.read;
    SelectionTarget& t = read.incoming;
    auto v = take(read.window, read.property, room(read) - t.bytes.size());
    if (!v) return;
    // Stops as it goes: an owner that never ends its pieces does not make this grow. The piece
    // left unread makes the owner wait; the window that goes with the read ends its transfer.
    if (v->too_large) {
        read.incremental = false;
        std::string().swap(t.bytes);
        return too_large(read);
    }
    if (v->bytes.empty()) {
        read.incremental = false;
        return keep(read, std::move(t));
    }
    if (t.type.empty()) {
        t.type = atom_name(v->type);
        t.format = v->format;
    }
    t.bytes += v->bytes;
}

// A read of the clipboard's owner now, in place of any earlier one.
void start_read() {
    Reader& r = reader();
    if (r.read) end_read(*r.read);
    r.read = std::make_unique<Read>();
    Read& read = *r.read;
    read.owner = XGetSelectionOwner(r.d, r.clipboard);
    // While this program owns the clipboard, the paste keeps what it serves; anything else of
    // ours (a copy in a page) is read when a paste asks, and served to us by our own loop.
    read.put_off = r.waiting.empty() && this_programs_window(read.owner);
    if (read.owner == None || read.put_off) return read_over();
    read.window = XCreateSimpleWindow(r.d, DefaultRootWindow(r.d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(r.d, read.window, PropertyChangeMask);
    ask(read, r.targets, r.targets_property);
}

void stop_keeping() {
    Reader& r = reader();
    r.keeping = false;
    stop_timer(r.lapse);
}

// Another program took the clipboard (the user copied something), or its owner went away.
void on_owner_change() {
    Reader& r = reader();
    if (r.keeping || !r.waiting.empty()) return start_read();
    if (r.read) end_read(*r.read);
    r.read.reset();
}

void handle(const XEvent& e) {
    Reader& r = reader();
    if (e.type == SelectionNotify) return on_notify(e.xselection);
    if (e.type == PropertyNotify) return on_piece(e.xproperty);
    if (r.fixes_event >= 0 && e.type == r.fixes_event) {
        const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
        if (f.selection == r.clipboard) r.owner_changed = true;
    }
}

// Handles what the connection has received, also what Xlib queued during a round trip of ours
// (the descriptor shows nothing for those).
void drain() {
    Reader& r = reader();
    if (!r.d || r.draining) return;
    r.draining = true;
    for (;;) {
        while (XPending(r.d)) {
            XEvent e;
            XNextEvent(r.d, &e);
            handle(e);
        }
        // Once for all the changes queued: each would start a read of its own, and a slow
        // owner would answer them all one after another.
        if (!r.owner_changed) break;
        r.owner_changed = false;
        on_owner_change();
    }
    r.draining = false;
}

// Whether the read in hand is of the clipboard's owner now; ownership changes up to now are
// handled first.
bool read_is_current() {
    Reader& r = reader();
    XSync(r.d, False);
    drain();
    return r.read && !(r.read->put_off && !r.waiting.empty()) &&
           r.read->owner == XGetSelectionOwner(r.d, r.clipboard);
}

}  // namespace

ClipboardConnection open_clipboard_connection(unsigned long fixes_mask, void (*drain)(),
                                              const char* what) {
    ClipboardConnection c;
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return c;
    c.d = XOpenDisplay(DisplayString(gdk_x11_display_get_xdisplay(gdk)));
    if (!c.d) {
        logf("[paste] {}: no connection to the display", what);
        return c;
    }
    c.clipboard = XInternAtom(c.d, "CLIPBOARD", False);
    int error = 0;
    if (XFixesQueryExtension(c.d, &c.fixes_event, &error)) {
        XFixesSelectSelectionInput(c.d, DefaultRootWindow(c.d), c.clipboard, fixes_mask);
        c.fixes_event += XFixesSelectionNotify;
    } else {
        c.fixes_event = -1;
    }
    g_unix_fd_add(
        ConnectionNumber(c.d), G_IO_IN,
        [](gint, GIOCondition, gpointer drain) -> gboolean {
            reinterpret_cast<void (*)()>(drain)();
            return G_SOURCE_CONTINUE;
        },
        reinterpret_cast<gpointer>(drain));
    return c;
}

// GDK knows other programs' windows too, those that asked it for something, as foreign ones.
bool this_programs_window(unsigned long w) {
    if (selection_owner_window(w)) return true;
    GdkWindow* window =
        w != None ? gdk_x11_window_lookup_for_display(gdk_display_get_default(), w) : nullptr;
    return window && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN;
}

void keep_users_clipboard() {
    if (!open()) return;
    Reader& r = reader();
    r.keeping = true;
    stop_timer(r.lapse);
    r.lapse = g_timeout_add_seconds(
        static_cast<guint>(std::chrono::seconds(kKeepingLapse).count()),
        [](gpointer) -> gboolean {
            Reader& r = reader();
            r.lapse = 0;  // ends with this call
            end_keeping();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    if (!read_is_current()) start_read();
    drain();
}

void end_keeping() {
    Reader& r = reader();
    stop_keeping();
    if (r.waiting.empty() && r.read) {
        end_read(*r.read);
        r.read.reset();
    }
}

void read_clipboard(std::function<void(ClipboardRead)> done) {
    Reader& r = reader();
    if (!open()) {
        r.waiting.push_back(std::move(done));
        return deliver();
    }
    stop_keeping();
    r.waiting.push_back(std::move(done));
    if (!read_is_current()) start_read();
    if (!r.read || r.read->over) {
        deliver();
    } else if (!r.wait_timer) {
        r.wait_timer = g_timeout_add(
            static_cast<guint>(kClipboardReadBound.count()),
            [](gpointer) -> gboolean {
                Reader& r = reader();
                r.wait_timer = 0;  // ends with this call
                if (r.read && !r.read->over) {
                    Read& read = *r.read;
                    const std::size_t from = read.listing ? read.order.size() : read.next - 1;
                    for (std::size_t i = from; i < read.order.size(); ++i)
                        read.result.unanswered.push_back(printable(read.names[read.order[i]]));
                    if (read.listing) read.result.owner_silent = !read.answered;
                }
                deliver();
                drain();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    drain();
}

}  // namespace mx::shell
