#include "shell/selection_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <iconv.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <set>

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The windows of this program's owners (main thread).
std::set<Window>& owner_windows() {
    static auto* w = new std::set<Window>;
    return *w;
}

std::size_t item_size(int format) {
    switch (format) {
        case 16:
            return sizeof(short);
        case 32:
            return sizeof(long);  // Xlib's client side of 32-bit items
        default:
            return 1;
    }
}

std::optional<std::string> latin1(const std::string& utf8) {
    iconv_t cd = iconv_open("ISO-8859-1", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    char* to = out.data();
    std::size_t in_left = utf8.size(), out_left = out.size();
    const bool whole = iconv(cd, &in, &in_left, &to, &out_left) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!whole || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// An answer sent in pieces (INCR): each time the requestor deletes the property, the next one.
struct Transfer {
    Window requestor;
    Atom property;
    SelectionTargets targets;  // what it was asked of, kept while it runs
    const SelectionTarget* target;
    Atom type;
    Clock::time_point began;
    std::size_t offset = 0;
    bool ended = false;  // the empty piece that ends it has gone out
};

}  // namespace

std::vector<SelectionTarget> text_targets(const std::string& text) {
    std::vector<SelectionTarget> out;
    for (const char* name : {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"})
        out.push_back({name, "UTF8_STRING", 8, text});
    if (auto l = latin1(text)) out.push_back({"STRING", "STRING", 8, std::move(*l)});
    return out;
}

struct SelectionOwner::Impl {
    SelectionOwner& self;
    Display* d;
    Window window = None;
    Atom clipboard, manager, save_targets, targets_atom, multiple, timestamp, incr, atom_pair,
        save_property, time_property;
    std::size_t chunk;
    bool owned = false;
    Time time = CurrentTime;  // of the ownership
    SelectionTargets serving;
    std::vector<Atom> names, types;  // of `serving`
    std::vector<Transfer> transfers;
    std::optional<StoreOutcome> stored;  // the manager's answer, while storing

    Impl(SelectionOwner& s, Display* display) : self(s), d(display) {
        clipboard = XInternAtom(d, "CLIPBOARD", False);
        manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
        save_targets = XInternAtom(d, "SAVE_TARGETS", False);
        targets_atom = XInternAtom(d, "TARGETS", False);
        multiple = XInternAtom(d, "MULTIPLE", False);
        timestamp = XInternAtom(d, "TIMESTAMP", False);
        incr = XInternAtom(d, "INCR", False);
        atom_pair = XInternAtom(d, "ATOM_PAIR", False);
        save_property = XInternAtom(d, "MURMELIX_SAVE_TARGETS", False);
        time_property = XInternAtom(d, "MURMELIX_TIME", False);
        long max = XExtendedMaxRequestSize(d);
        if (max == 0) max = XMaxRequestSize(d);
        // Well inside one request, and small enough that other clients get their turn.
        chunk = std::min<std::size_t>(static_cast<std::size_t>(max) * 4 / 2, 256 * 1024);
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d, window, PropertyChangeMask);
        owner_windows().insert(window);
    }

    ~Impl() {
        owner_windows().erase(window);
        XDestroyWindow(d, window);
        XFlush(d);
    }

    // The server's time now, from the notice of an empty change to a property of our window: the
    // notice is queued before the answer to the round trip that follows the change.
    std::optional<Time> server_time() {
        XChangeProperty(d, window, time_property, XA_ATOM, 32, PropModeAppend, nullptr, 0);
        XSync(d, False);
        XEvent e;
        while (XCheckTypedWindowEvent(d, window, PropertyNotify, &e)) {
            if (e.xproperty.atom == time_property) return e.xproperty.time;
            handle(e);  // a piece of a transfer to our own window: none are, but nothing is lost
        }
        return std::nullopt;
    }

    bool own(SelectionTargets targets) {
        auto now = server_time();
        if (!now) return false;
        serving = std::move(targets);
        names.clear();
        types.clear();
        for (const auto& t : *serving) {
            names.push_back(XInternAtom(d, t.name.c_str(), False));
            types.push_back(XInternAtom(d, t.type.c_str(), False));
        }
        time = *now;
        XSetSelectionOwner(d, clipboard, window, time);
        owned = XGetSelectionOwner(d, clipboard) == window;
        if (!owned) serving = nullptr;
        return owned;
    }

    void give_up() {
        if (!owned) return;
        owned = false;
        serving = nullptr;
        if (auto now = server_time()) XSetSelectionOwner(d, clipboard, None, *now);
        XFlush(d);
    }

    const SelectionTarget* target_of(Atom name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return &(*serving)[i];
        return nullptr;
    }

    Atom type_of(const SelectionTarget* t) const {
        return types[static_cast<std::size_t>(t - serving->data())];
    }

    void put(Window requestor, Atom property, Atom type, int format, const void* data,
             std::size_t items) {
        XChangeProperty(d, requestor, property, type, format, PropModeReplace,
                        static_cast<const unsigned char*>(data), static_cast<int>(items));
    }

    // The requestor's property changes are no longer ours to hear once no transfer goes to it.
    void release(Window requestor) {
        if (std::none_of(transfers.begin(), transfers.end(),
                         [&](const Transfer& x) { return x.requestor == requestor; }))
            XSelectInput(d, requestor, NoEventMask);
    }

    // Transfers past their bound are given up: a requestor that stopped taking pieces holds
    // nothing for long.
    void drop_overdue() {
        const auto now = Clock::now();
        std::vector<Window> dropped;
        std::erase_if(transfers, [&](const Transfer& x) {
            if (now - x.began < kServeTransferBound) return false;
            dropped.push_back(x.requestor);
            return true;
        });
        for (Window w : dropped) release(w);
    }

    // Writes the answer for `target` into the requestor's property; false when there is none.
    // A large one goes in pieces, also as part of a MULTIPLE request.
    bool convert(Window requestor, Atom property, Atom target) {
        if (target == targets_atom) {
            std::vector<long> list{static_cast<long>(targets_atom), static_cast<long>(multiple),
                                   static_cast<long>(timestamp)};
            list.insert(list.end(), names.begin(), names.end());
            put(requestor, property, XA_ATOM, 32, list.data(), list.size());
            return true;
        }
        if (target == timestamp) {
            const long t = static_cast<long>(time);
            put(requestor, property, XA_INTEGER, 32, &t, 1);
            return true;
        }
        const SelectionTarget* t = target_of(target);
        if (!t) return false;
        if (t->bytes.size() > chunk) {
            if (t->format != 8) return false;
            const long total = static_cast<long>(t->bytes.size());
            // One transfer per property, and only a few at once: a requestor that asks again
            // and again does not make the list grow.
            std::erase_if(transfers, [&](const Transfer& x) {
                return x.requestor == requestor && x.property == property;
            });
            drop_overdue();
            if (transfers.size() >= kTransfersAtOnce) return false;
            XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
            put(requestor, property, incr, 32, &total, 1);
            transfers.push_back(
                Transfer{requestor, property, serving, t, type_of(t), Clock::now()});
            return true;
        }
        put(requestor, property, type_of(t), t->format, t->bytes.data(),
            t->bytes.size() / item_size(t->format));
        return true;
    }

    void next_piece(Window requestor, Atom property) {
        drop_overdue();
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& x) {
            return x.requestor == requestor && x.property == property;
        });
        if (it == transfers.end()) return;
        if (it->ended) {
            transfers.erase(it);
            return release(requestor);
        }
        const std::string& bytes = it->target->bytes;
        const std::size_t n = std::min(chunk, bytes.size() - it->offset);
        put(requestor, property, it->type, 8, bytes.data() + it->offset, n);
        it->offset += n;
        it->ended = n == 0;
    }

    // MULTIPLE: the property lists pairs of target and property; a pair that cannot be
    // converted has its target replaced by None.
    bool convert_multiple(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Pairs for far more targets than are served would be a requestor's mistake.
        const long most = 2 * static_cast<long>(names.size() + 8);
        if (XGetWindowProperty(d, requestor, property, 0, most, False, atom_pair, &type, &format,
                               &count, &after, &data) != Success ||
            type != atom_pair || format != 32 || after > 0) {
            if (data) XFree(data);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<long*>(data),
                                reinterpret_cast<long*>(data) + count);
        XFree(data);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const auto target = static_cast<Atom>(pairs[i]);
            if (target == multiple || !convert(requestor, static_cast<Atom>(pairs[i + 1]), target))
                pairs[i] = None;
        }
        put(requestor, property, atom_pair, 32, pairs.data(), pairs.size());
        return true;
    }

    void answer(const XSelectionRequestEvent& r) {
        // Clients from before ICCCM 2 name no property: the target's own name then.
        const Atom property = r.property != None ? r.property : r.target;
        // Served whatever time it names: applications name the time of an event of their own,
        // which may be older than the ownership, and refusing it would lose the paste.
        bool done = false;
        if (r.selection == clipboard && owned) {
            if (self.on_request)
                self.on_request({r.requestor, r.target != targets_atom && r.target != timestamp});
            done = r.target == multiple
                       ? r.property != None && convert_multiple(r.requestor, r.property)
                       : convert(r.requestor, property, r.target);
        }
        XEvent ev{};
        ev.xselection.type = SelectionNotify;
        ev.xselection.display = d;
        ev.xselection.requestor = r.requestor;
        ev.xselection.selection = r.selection;
        ev.xselection.target = r.target;
        ev.xselection.property = done ? property : None;
        ev.xselection.time = r.time;
        XSendEvent(d, r.requestor, False, NoEventMask, &ev);
        XFlush(d);
    }

    void cleared(const XSelectionClearEvent& e) {
        if (!owned || e.selection != clipboard) return;
        // A clear from before this ownership (our own give-up) is no loss.
        if (e.time != CurrentTime && e.time < time) return;
        if (XGetSelectionOwner(d, clipboard) == window) return;
        owned = false;
        serving = nullptr;
        if (self.on_lost) self.on_lost();
    }

    void handle(const XEvent& e) {
        switch (e.type) {
            case SelectionRequest:
                if (e.xselectionrequest.owner == window) answer(e.xselectionrequest);
                return;
            case SelectionClear:
                if (e.xselectionclear.window == window) cleared(e.xselectionclear);
                return;
            case PropertyNotify:
                if (e.xproperty.state == PropertyDelete && e.xproperty.window != window) {
                    next_piece(e.xproperty.window, e.xproperty.atom);
                    XFlush(d);
                }
                return;
            case DestroyNotify:
                // A requestor that went away takes none of its pieces.
                std::erase_if(transfers, [&](const Transfer& x) {
                    return x.requestor == e.xdestroywindow.window;
                });
                return;
            case SelectionNotify:
                if (e.xselection.requestor == window && e.xselection.selection == manager &&
                    e.xselection.target == save_targets)
                    stored = e.xselection.property != None ? StoreOutcome::stored
                                                           : StoreOutcome::refused;
                return;
            default:
                return;
        }
    }

    // False once `end` has passed.
    bool wait_for_events(Clock::time_point end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        return true;
    }

    StoreOutcome store(std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        if (!owned || XGetSelectionOwner(d, manager) == None) return StoreOutcome::no_manager;
        std::vector<long> saved(names.begin(), names.end());
        XChangeProperty(d, window, save_property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved.data()),
                        static_cast<int>(saved.size()));
        stored.reset();
        XConvertSelection(d, manager, save_targets, save_property, window, time);
        XFlush(d);
        // The deadline is looked at between events too: a manager that keeps asking (a stream of
        // MULTIPLE requests) never lets the queue run dry.
        while (!stored) {
            while (!stored && XPending(d) && Clock::now() < end) {
                XEvent e;
                XNextEvent(d, &e);
                handle(e);
            }
            if (stored) break;
            if (!wait_for_events(end)) return StoreOutcome::no_answer;
        }
        return *stored;
    }
};

SelectionOwner::SelectionOwner(_XDisplay* display)
    : impl_(std::make_unique<Impl>(*this, display)) {}
SelectionOwner::~SelectionOwner() = default;

bool SelectionOwner::own(SelectionTargets targets) { return impl_->own(std::move(targets)); }
void SelectionOwner::give_up() { impl_->give_up(); }
bool SelectionOwner::owns() const { return impl_->owned; }
const SelectionTargets& SelectionOwner::serving() const { return impl_->serving; }
unsigned long SelectionOwner::window() const { return impl_->window; }
void SelectionOwner::handle(const _XEvent& e) { impl_->handle(e); }
StoreOutcome SelectionOwner::store_with_manager(std::chrono::milliseconds bound) {
    return impl_->store(bound);
}

bool selection_owner_window(unsigned long window) {
    return window != None && owner_windows().count(window) > 0;
}

}  // namespace mx::shell
