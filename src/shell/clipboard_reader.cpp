#include "shell/clipboard_reader.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
// X after GDK: Xlib's macros (Status, None) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/record.h>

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

// The owner's list is read this far, in targets: conversation targets and other image forms are
// left out of it. A longer one is read that far, and the rest of it is left out.
constexpr std::size_t kListedAtMost = 4 * kClipboardTargetsKept;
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
    bool put_off = false;            // this program's own clipboard: read only when a paste asks
    bool owner_left = false;         // the clipboard has had no owner since
    bool taken_after = false;        // a program took the clipboard since
    bool watched = false;            // the owner's requests are recorded (Reader::record)
    Clock::time_point asked_at;      // the request in hand
    Clock::time_point owner_active;  // the owner's last answer to anyone, when watched
    std::chrono::milliseconds bound{0};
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
    // The owner's answers to anyone (its property changes and sent events), through the RECORD
    // extension: its own connection carries the recorded requests, `d` registers the owner.
    Display* record = nullptr;
    XRecordContext context = 0;
};

Reader& reader() {
    static auto* r = new Reader;
    return *r;
}

void drain();
void handle(const XEvent& e);

void open_record();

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
    open_record();
    return true;
}

// An owner that answers others (a clipboard manager that asked first) before us is answering,
// not silent. Without the extension, silence toward us alone counts.
void on_recorded(XPointer, XRecordInterceptData* data) {
    Reader& r = reader();
    if (data->category == XRecordFromClient && r.read && r.read->watched && !r.read->over)
        r.read->owner_active = Clock::now();
    XRecordFreeData(data);
}

void open_record() {
    Reader& r = reader();
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(r.d, &major, &minor)) return;
    r.record = XOpenDisplay(DisplayString(r.d));
    if (!r.record) return;
    // No client until a read registers its owner.
    r.context = XRecordCreateContext(r.d, 0, nullptr, 0, nullptr, 0);
    XSync(r.d, False);
    if (!r.context || !XRecordEnableContextAsync(r.record, r.context, on_recorded, nullptr)) {
        XCloseDisplay(r.record);
        r.record = nullptr;
        return;
    }
    XFlush(r.record);
    g_unix_fd_add(
        ConnectionNumber(r.record), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
            XRecordProcessReplies(reader().record);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// The owner's answers to anyone are recorded while it is read.
void watch(Read& read) {
    Reader& r = reader();
    if (!r.record || read.owner == None) return;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return;
    // An answer is a property written and an event sent; the requests between come along.
    range->core_requests = {X_ChangeProperty, X_SendEvent};
    XRecordClientSpec client = read.owner;
    read.watched = XRecordRegisterClients(r.d, r.context, 0, &client, 1, &range, 1) != 0;
    XFree(range);
    XFlush(r.d);
}

void unwatch(Read& read) {
    Reader& r = reader();
    if (!read.watched) return;
    read.watched = false;
    XRecordClientSpec client = read.owner;
    XRecordUnregisterClients(r.d, r.context, &client, 1);
    XFlush(r.d);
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
    unwatch(read);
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
    if (!out.left_out.empty())
        logf(
            "[paste] The clipboard's owner offers more than {} targets: {} will not come back "
            "after the paste",
            kClipboardTargetsKept, listed(out.left_out));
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

void ask_next(Read& read);
void schedule(Read& read, std::chrono::milliseconds after);

// The owner has been asked, or has sent a piece: it has `bound` for what comes next.
void arm(Read& read, std::chrono::milliseconds bound) {
    read.asked_at = Clock::now();
    read.bound = bound;
    schedule(read, bound);
}

// While the owner answers others, its turn for us comes: silence is counted from its last answer
// to anyone, up to kOwnerAnswerBound after it was asked.
std::optional<std::chrono::milliseconds> still_answering(const Read& read) {
    if (read.incremental || read.owner_active <= read.asked_at) return std::nullopt;
    const auto until = std::min(read.owner_active + read.bound, read.asked_at + kOwnerAnswerBound);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return left;
}

void schedule(Read& read, std::chrono::milliseconds after) {
    stop_timer(read.timer);
    read.timer = g_timeout_add(
        static_cast<guint>(after.count()),
        [](gpointer) -> gboolean {
            Reader& r = reader();
            Read& read = *r.read;
            read.timer = 0;                                 // ends with this call
            if (r.record) XRecordProcessReplies(r.record);  // what the owner did up to now
            if (auto left = still_answering(read)) {
                schedule(read, *left);
                return G_SOURCE_REMOVE;
            }
            if (read.incremental) {
                // Its pieces stopped coming: the owner answered the request, and answers the
                // next ones.
                read.incremental = false;
                read.incoming = SelectionTarget{};
                read.result.unanswered.push_back(printable(read.names[read.asked]));
                ask_next(read);
            } else {
                // An owner that does not answer one request answers none after it: it is busy
                // or has stopped, and the rest would only wait behind it.
                if (read.listing) {
                    read.result.owner_silent = true;
                } else {
                    for (std::size_t i = read.next - 1; i < read.order.size(); ++i)
                        read.result.unanswered.push_back(printable(read.names[read.order[i]]));
                }
                read_over();
            }
            drain();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void ask(Read& read, Atom target, Atom property) {
    Reader& r = reader();
    read.property = property;
    read.incremental = false;
    XConvertSelection(r.d, r.clipboard, target, property, read.window, CurrentTime);
    XFlush(r.d);
    arm(read, read.answered ? kOwnerAnswerBound : kOwnerSilenceBound);
}

// The next target, or the end of the read.
void ask_next(Read& read) {
    if (read.next >= read.order.size()) return read_over();
    read.listing = false;
    read.asked = read.order[read.next++];
    ask(read, read.atoms[read.asked], property_for(read.asked));
}

// The targets to keep, and the order they are asked for in: the text, html, the owner's own
// image form, then the rest in the owner's order. Those beyond the first kClipboardTargetsKept
// are left out, by name.
void plan(Read& read, const std::vector<Atom>& atoms, std::vector<std::string> offered) {
    bool image = false;
    for (std::size_t i = 0; i < offered.size(); ++i) {
        std::string& name = offered[i];
        if (conversation_target(name) ||
            std::find(read.names.begin(), read.names.end(), name) != read.names.end())
            continue;
        if (image_form(name)) {
            if (image) continue;  // the same picture once more, in another encoding
            image = true;
        }
        if (read.names.size() >= kClipboardTargetsKept) {
            read.result.left_out.push_back(printable(name));
            continue;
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
// A property that does not exist has the type None.
struct Value {
    Atom type = None;
    int format = 8;
    std::string bytes;  // 32-bit items as C longs, as Xlib hands them over
    bool too_large = false;
    bool cut = false;  // longer than `limit`: `bytes` holds what was read of it (`keep_cut`)
};

std::optional<Value> take(Window w, Atom property, std::size_t limit, bool keep_cut = false) {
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
    if (v.too_large && keep_cut) {
        v.too_large = false;
        v.cut = true;
        v.bytes.resize(std::min(v.bytes.size(), limit / unit * unit));
    }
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
    if (v && v->cut)
        read.result.left_out.push_back("the targets listed after the first " +
                                       std::to_string(kListedAtMost));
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
                                                : take(read.window, read.property,
                                                       kListedAtMost * sizeof(long), true));
    if (e.property == None) return ask_next(read);  // refused: nothing to keep of it
    auto v = take(read.window, read.property, room(read));
    if (!v || v->type == None) {
        // Named as answered, but nothing is there: the form is lost, not empty.
        read.result.unanswered.push_back(printable(read.names[read.asked]));
        return ask_next(read);
    }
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
    // Gone before we looked (the notice of the first answer, taken already): no piece. The
    // empty piece that ends a transfer is there.
    if (!v || v->type == None) return;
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
    // An owner that is sending is answering: the bounds of what is kept, and of a paste's wait,
    // hold a slow one.
    arm(read, kOwnerAnswerBound);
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
    watch(read);
    ask(read, r.targets, r.targets_property);
}

void stop_keeping() {
    Reader& r = reader();
    r.keeping = false;
    stop_timer(r.lapse);
}

// Whether the read in hand is the user's clipboard while `now` owns it: the clipboard is still
// the read's owner's, or that owner gave it up with nobody after it. A file manager gives up a cut
// once it has been read (for that read of ours too), and what the user had is then what was read.
bool still_the_users(const Read& read, Window now) {
    if (read.taken_after) return false;
    if (read.owner_left) return now == None && !read.put_off;
    return read.owner == now;
}

// Another program took the clipboard (the user copied something), or its owner went away.
void on_owner_change() {
    Reader& r = reader();
    if (r.keeping || !r.waiting.empty()) {
        if (r.read && r.read->owner_left &&
            still_the_users(*r.read, XGetSelectionOwner(r.d, r.clipboard)))
            return;
        return start_read();
    }
    if (r.read) end_read(*r.read);
    r.read.reset();
}

void handle(const XEvent& e) {
    Reader& r = reader();
    if (e.type == SelectionNotify) return on_notify(e.xselection);
    if (e.type == PropertyNotify) return on_piece(e.xproperty);
    if (r.fixes_event >= 0 && e.type == r.fixes_event) {
        const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
        if (f.selection != r.clipboard) return;
        r.owner_changed = true;
        // Any ownership taken after the read began is another copy, the same window's too.
        if (r.read && f.subtype == XFixesSetSelectionOwnerNotify && f.owner != None)
            r.read->taken_after = true;
        else if (r.read)
            r.read->owner_left = true;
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

// Whether the read in hand is of the clipboard's owner now, for a paste when `asked` (a read put
// off is made then); ownership changes up to now are handled first.
bool read_is_current(bool asked) {
    Reader& r = reader();
    XSync(r.d, False);
    drain();
    return r.read && !(r.read->put_off && asked) &&
           still_the_users(*r.read, XGetSelectionOwner(r.d, r.clipboard));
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
    if (!read_is_current(false)) start_read();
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
    // Looked at before this paste waits, and while the clipboard is still kept: a read that ends
    // meanwhile is this paste's, not delivered to it and then made again, and one whose owner
    // left meanwhile stays.
    const bool current = read_is_current(true);
    stop_keeping();
    r.waiting.push_back(std::move(done));
    if (!current) start_read();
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
