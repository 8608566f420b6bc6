// A program that owns the clipboard in plain Xlib, answering one request at a time as a simple
// single-threaded program does, and as badly as the options say.
// Usage: murmelix_selection_owner [OPTION]... [TARGET=VALUE | TARGET=@FILE]...
//   --delay MS           each answer, the list of targets too, comes MS after its request
//   --targets refused    the list of targets is refused; "string": it comes as a STRING
//   --endless TARGET     TARGET comes in pieces (INCR) that never end
//   --stalled TARGET     TARGET begins in pieces (INCR), and no piece ever follows
//   --unset TARGET       TARGET's answer names a property that was never written
//   --piece-every MS     each piece of a transfer in pieces comes MS after the one before was taken
//   --piece-bytes N      the pieces' size (256 KiB by default)
//   --more N             N more targets are offered after the others, each with a value of its own
//   --give-up-after-read once every target it offers has been asked for, it gives up the
//                        clipboard (no owner), as a file manager does after a read of a cut
// Writes "owning the clipboard" to standard error once it does, "asked for TARGET" for each
// request, "sent N bytes whole" once a transfer in pieces has ended, "sent N MiB" as an endless
// transfer goes, "stopped after N MiB" once its requestor
// stops taking pieces, "lost the clipboard" when another program takes the clipboard, and "gave up
// the clipboard" when it did so itself.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::size_t piece = 256 * 1024;
int piece_every_ms = 0;

struct Offer {
    std::string target;
    Atom atom;
    std::string bytes;
};

struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    const std::string* bytes;  // none: endless
    std::size_t offset = 0;
    bool ended = false;
};

Display* d;
Window w;
std::vector<Offer> offers;
std::vector<Transfer> transfers;
std::string endless, stalled, unset;
std::size_t sent = 0;  // of the endless transfer
std::size_t told = 0;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

void put(Window requestor, Atom property, Atom type, int format, const void* data, int n) {
    XChangeProperty(d, requestor, property, type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), n);
}

void next_piece(Transfer& t) {
    static const std::string filler(piece, 'x');
    if (piece_every_ms > 0) ::usleep(static_cast<useconds_t>(piece_every_ms) * 1000);
    if (!t.bytes) {
        put(t.requestor, t.property, XA_STRING, 8, filler.data(), static_cast<int>(piece));
        sent += piece;
        if (sent >= told + (8u << 20)) {
            told = sent;
            std::fprintf(stderr, "sent %zu MiB\n", sent >> 20);
        }
        return;
    }
    const std::size_t n = std::min(piece, t.bytes->size() - t.offset);
    put(t.requestor, t.property, t.type, 8, t.bytes->data() + t.offset, static_cast<int>(n));
    t.offset += n;
    t.ended = n == 0;
    if (t.ended) std::fprintf(stderr, "sent %zu bytes whole\n", t.bytes->size());
}

void answer(const XSelectionRequestEvent& r, const std::string& targets_mode) {
    char* name = XGetAtomName(d, r.target);
    std::fprintf(stderr, "asked for %s\n", name ? name : "?");
    const std::string target = name ? name : "";
    if (name) XFree(name);
    const Atom property = r.property != None ? r.property : r.target;
    bool done = false;
    if (target == "TARGETS") {
        std::vector<long> list{static_cast<long>(XInternAtom(d, "TARGETS", False))};
        for (const auto& o : offers) list.push_back(static_cast<long>(o.atom));
        if (targets_mode == "string") {
            put(r.requestor, property, XA_STRING, 8, "UTF8_STRING", 11);
            done = true;
        } else if (targets_mode != "refused") {
            put(r.requestor, property, XA_ATOM, 32, list.data(), static_cast<int>(list.size()));
            done = true;
        }
    } else if (target == endless || target == stalled) {
        const long size = 1 << 20;
        XSelectInput(d, r.requestor, PropertyChangeMask);
        put(r.requestor, property, XInternAtom(d, "INCR", False), 32, &size, 1);
        if (target == endless) transfers.push_back({r.requestor, property, XA_STRING, nullptr});
        done = true;
    } else if (target == unset) {
        done = true;
    } else {
        for (const auto& o : offers) {
            if (o.atom != r.target) continue;
            if (o.bytes.size() > piece) {
                const long size = static_cast<long>(o.bytes.size());
                XSelectInput(d, r.requestor, PropertyChangeMask);
                put(r.requestor, property, XInternAtom(d, "INCR", False), 32, &size, 1);
                transfers.push_back({r.requestor, property, o.atom, &o.bytes});
            } else {
                put(r.requestor, property, o.atom, 8, o.bytes.data(),
                    static_cast<int>(o.bytes.size()));
            }
            done = true;
        }
    }
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.requestor = r.requestor;
    ev.xselection.selection = r.selection;
    ev.xselection.target = r.target;
    ev.xselection.property = done ? property : None;
    ev.xselection.time = r.time;
    XSendEvent(d, r.requestor, False, NoEventMask, &ev);
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    int delay_ms = 0;
    std::string targets_mode;
    int more = 0;
    bool give_up_after_read = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--delay" && i + 1 < argc) {
            delay_ms = std::stoi(argv[++i]);
        } else if (a == "--targets" && i + 1 < argc) {
            targets_mode = argv[++i];
        } else if (a == "--endless" && i + 1 < argc) {
            endless = argv[++i];
        } else if (a == "--stalled" && i + 1 < argc) {
            stalled = argv[++i];
        } else if (a == "--unset" && i + 1 < argc) {
            unset = argv[++i];
        } else if (a == "--piece-every" && i + 1 < argc) {
            piece_every_ms = std::stoi(argv[++i]);
        } else if (a == "--piece-bytes" && i + 1 < argc) {
            piece = std::stoul(argv[++i]);
        } else if (a == "--more" && i + 1 < argc) {
            more = std::stoi(argv[++i]);
        } else if (a == "--give-up-after-read") {
            give_up_after_read = true;
        } else {
            const auto eq = a.find('=');
            if (eq == std::string::npos) return 2;
            Offer o{a.substr(0, eq), None, a.substr(eq + 1)};
            if (!o.bytes.empty() && o.bytes[0] == '@') {
                std::ifstream in(o.bytes.substr(1), std::ios::binary);
                if (!in) return 2;
                o.bytes.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
            }
            offers.push_back(std::move(o));
        }
    }
    d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XSetErrorHandler(ignore_errors);
    for (int i = 0; i < more; ++i)
        offers.push_back({"application/x-more-" + std::to_string(i), None, std::to_string(i)});
    for (auto& o : offers) o.atom = XInternAtom(d, o.target.c_str(), False);
    for (const std::string* t : {&endless, &stalled, &unset})
        if (!t->empty()) offers.push_back({*t, XInternAtom(d, t->c_str(), False), std::string()});
    std::vector<bool> asked(offers.size(), false);
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    if (XGetSelectionOwner(d, clipboard) != w) return 1;
    std::fprintf(stderr, "owning the clipboard\n");
    bool stopped_told = false;
    for (;;) {
        XFlush(d);
        if (!XPending(d)) {
            // A requestor that takes no piece for two seconds has stopped.
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            if (::poll(&p, 1, 2000) == 0 && sent > 0 && !stopped_told) {
                stopped_told = true;
                std::fprintf(stderr, "stopped after %zu MiB\n", sent >> 20);
            }
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionClear) {
            std::fprintf(stderr, "lost the clipboard\n");
        } else if (e.type == SelectionRequest) {
            if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
            answer(e.xselectionrequest, targets_mode);
            for (std::size_t i = 0; i < offers.size(); ++i)
                if (offers[i].atom == e.xselectionrequest.target) asked[i] = true;
            if (give_up_after_read && std::find(asked.begin(), asked.end(), false) == asked.end()) {
                give_up_after_read = false;
                XSetSelectionOwner(d, clipboard, None, CurrentTime);
                XFlush(d);
                std::fprintf(stderr, "gave up the clipboard\n");
            }
        } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
            for (std::size_t i = 0; i < transfers.size(); ++i) {
                Transfer& t = transfers[i];
                if (t.requestor != e.xproperty.window || t.property != e.xproperty.atom) continue;
                if (t.ended) {
                    transfers.erase(transfers.begin() + static_cast<long>(i));
                } else {
                    next_piece(t);
                }
                break;
            }
        }
    }
}
