#include "shell/clipboard_store.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <vector>

namespace mx::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransfersAtOnce = 16;

// A requestor that went away meanwhile must not end the program (Xlib's default handler
// exits).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// An answer sent in pieces (INCR): each time the requestor deletes the property, the next one.
struct Transfer {
    Window requestor;
    Atom property;
    const SelectionTarget* target;
    std::size_t offset = 0;
    bool ended = false;  // the empty piece that ends it has gone out
};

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

class Conversation {
  public:
    Conversation(Display* d, const std::vector<SelectionTarget>& targets)
        : d_(d), targets_(targets) {
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        manager_ = XInternAtom(d, "CLIPBOARD_MANAGER", False);
        save_targets_ = XInternAtom(d, "SAVE_TARGETS", False);
        targets_atom_ = XInternAtom(d, "TARGETS", False);
        multiple_ = XInternAtom(d, "MULTIPLE", False);
        timestamp_ = XInternAtom(d, "TIMESTAMP", False);
        incr_ = XInternAtom(d, "INCR", False);
        atom_pair_ = XInternAtom(d, "ATOM_PAIR", False);
        property_ = XInternAtom(d, "MURMELIX_SAVE_TARGETS", False);
        for (const auto& t : targets) {
            names_.push_back(XInternAtom(d, t.name.c_str(), False));
            types_.push_back(XInternAtom(d, t.type.c_str(), False));
        }
        long max = XExtendedMaxRequestSize(d);
        if (max == 0) max = XMaxRequestSize(d);
        // Well inside one request, and small enough that other clients get their turn.
        chunk_ = std::min<std::size_t>(static_cast<std::size_t>(max) * 4 / 2, 256 * 1024);
    }

    StoreOutcome run(std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        if (XGetSelectionOwner(d_, manager_) == None) return StoreOutcome::no_manager;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d_, window_, PropertyChangeMask);
        auto time = server_time(end);
        if (!time) return StoreOutcome::no_answer;
        time_ = *time;
        XSetSelectionOwner(d_, clipboard_, window_, time_);
        if (XGetSelectionOwner(d_, clipboard_) != window_) return StoreOutcome::no_answer;
        std::vector<long> saved(names_.begin(), names_.end());
        XChangeProperty(d_, window_, property_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved.data()),
                        static_cast<int>(saved.size()));
        XConvertSelection(d_, manager_, save_targets_, property_, window_, time_);
        // The deadline is looked at between events too: a manager that keeps asking (a stream of
        // MULTIPLE requests) never lets the queue run dry.
        while (!outcome_) {
            while (!outcome_ && XPending(d_) && Clock::now() < end) {
                XEvent e;
                XNextEvent(d_, &e);
                handle(e);
            }
            if (outcome_) break;
            if (!wait_for_events(end)) return StoreOutcome::no_answer;
        }
        return *outcome_;
    }

  private:
    // False once `end` has passed.
    bool wait_for_events(Clock::time_point end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        return true;
    }

    // The server's time, from the notice of an empty change to a property of our window.
    std::optional<Time> server_time(Clock::time_point end) {
        XChangeProperty(d_, window_, property_, XA_ATOM, 32, PropModeAppend, nullptr, 0);
        for (;;) {
            XEvent e;
            while (XCheckTypedWindowEvent(d_, window_, PropertyNotify, &e))
                if (e.xproperty.atom == property_) return e.xproperty.time;
            XFlush(d_);
            if (!wait_for_events(end)) return std::nullopt;
        }
    }

    void handle(const XEvent& e) {
        switch (e.type) {
            case SelectionRequest:
                return answer(e.xselectionrequest);
            case PropertyNotify:
                if (e.xproperty.state == PropertyDelete)
                    next_piece(e.xproperty.window, e.xproperty.atom);
                return;
            case SelectionNotify:
                if (e.xselection.requestor == window_ && e.xselection.selection == manager_)
                    outcome_ = e.xselection.property != None ? StoreOutcome::stored
                                                             : StoreOutcome::refused;
                return;
            default:
                return;
        }
    }

    const SelectionTarget* target_of(Atom name) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) return &targets_[i];
        return nullptr;
    }

    Atom type_of(const SelectionTarget* t) const {
        return types_[static_cast<std::size_t>(t - targets_.data())];
    }

    void put(Window requestor, Atom property, Atom type, int format, const void* data,
             std::size_t items) {
        XChangeProperty(d_, requestor, property, type, format, PropModeReplace,
                        static_cast<const unsigned char*>(data), static_cast<int>(items));
    }

    // Writes the answer for `target` into the requestor's property; false when there is none.
    // A large one goes in pieces, also as part of a MULTIPLE request (Xfce's settings daemon asks
    // for everything at once).
    bool convert(Window requestor, Atom property, Atom target) {
        if (target == targets_atom_) {
            std::vector<long> list{static_cast<long>(targets_atom_), static_cast<long>(multiple_),
                                   static_cast<long>(timestamp_)};
            list.insert(list.end(), names_.begin(), names_.end());
            put(requestor, property, XA_ATOM, 32, list.data(), list.size());
            return true;
        }
        if (target == timestamp_) {
            const long t = static_cast<long>(time_);
            put(requestor, property, XA_INTEGER, 32, &t, 1);
            return true;
        }
        const SelectionTarget* t = target_of(target);
        if (!t) return false;
        const std::size_t size = item_size(t->format);
        if (t->bytes.size() > chunk_) {
            if (t->format != 8) return false;
            const long total = static_cast<long>(t->bytes.size());
            // One transfer per property, and only a few at once: a requestor that asks again
            // and again does not make the list grow.
            std::erase_if(transfers_, [&](const Transfer& x) {
                return x.requestor == requestor && x.property == property;
            });
            if (transfers_.size() >= kTransfersAtOnce) return false;
            XSelectInput(d_, requestor, PropertyChangeMask);
            put(requestor, property, incr_, 32, &total, 1);
            transfers_.push_back(Transfer{requestor, property, t});
            return true;
        }
        put(requestor, property, type_of(t), t->format, t->bytes.data(), t->bytes.size() / size);
        return true;
    }

    void next_piece(Window requestor, Atom property) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& x) {
            return x.requestor == requestor && x.property == property;
        });
        if (it == transfers_.end()) return;
        if (it->ended) {
            transfers_.erase(it);
            return;
        }
        const std::string& bytes = it->target->bytes;
        const std::size_t n = std::min(chunk_, bytes.size() - it->offset);
        put(requestor, property, type_of(it->target), 8, bytes.data() + it->offset, n);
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
        if (XGetWindowProperty(d_, requestor, property, 0, LONG_MAX / 4, False, atom_pair_, &type,
                               &format, &count, &after, &data) != Success ||
            type != atom_pair_ || format != 32) {
            if (data) XFree(data);
            return false;
        }
        std::vector<long> pairs(reinterpret_cast<long*>(data),
                                reinterpret_cast<long*>(data) + count);
        XFree(data);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (!convert(requestor, static_cast<Atom>(pairs[i + 1]), static_cast<Atom>(pairs[i])))
                pairs[i] = None;
        put(requestor, property, atom_pair_, 32, pairs.data(), pairs.size());
        return true;
    }

    void answer(const XSelectionRequestEvent& r) {
        // Clients from before ICCCM 2 name no property: the target's own name then.
        const Atom property = r.property != None ? r.property : r.target;
        bool done = false;
        if (r.selection == clipboard_ && r.owner == window_)
            done = r.target == multiple_
                       ? r.property != None && convert_multiple(r.requestor, r.property)
                       : convert(r.requestor, property, r.target);
        XEvent ev{};
        ev.xselection.type = SelectionNotify;
        ev.xselection.display = d_;
        ev.xselection.requestor = r.requestor;
        ev.xselection.selection = r.selection;
        ev.xselection.target = r.target;
        ev.xselection.property = done ? property : None;
        ev.xselection.time = r.time;
        XSendEvent(d_, r.requestor, False, NoEventMask, &ev);
    }

    Display* d_;
    const std::vector<SelectionTarget>& targets_;
    std::vector<Atom> names_, types_;
    Atom clipboard_, manager_, save_targets_, targets_atom_, multiple_, timestamp_, incr_,
        atom_pair_, property_;
    std::size_t chunk_;
    Window window_ = None;
    Time time_ = CurrentTime;
    std::vector<Transfer> transfers_;
    std::optional<StoreOutcome> outcome_;
};

}  // namespace

StoreOutcome store_with_clipboard_manager(const std::string& display,
                                          const std::vector<SelectionTarget>& targets,
                                          std::chrono::milliseconds bound) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return StoreOutcome::no_answer;
    auto* before = XSetErrorHandler(ignore_x_errors);
    StoreOutcome outcome = Conversation(d, targets).run(bound);
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(before);
    return outcome;
}

}  // namespace mx::shell
