/*
 * Runs desktop programs as forked children and asks the X server about the state of the desktop,
 * or feeds it synthetic input through XTest. Each helper opens its own short-lived Connection on
 * $DISPLAY and closes it on return, so none shares Xlib state with the test. A start returns only
 * after a readiness check, polled by wait_until, passes within kServerStartLimit; otherwise it
 * returns nullptr, and the DesktopProgram's destructor ends the process. The caught-up helpers
 * send one request and block in wait_for_event until the matching answer arrives or the deadline
 * passes.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

// Last: Xlib's macros clash with the standard headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace mx::test {
namespace {

using Clock = std::chrono::steady_clock;

// done is checked before the deadline, so it runs at least once even with a zero timeout, and a
// condition that already holds answers true at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the connection's events until one matches, waiting on its socket in between; false at
// the deadline.
bool wait_for_event(Display* dpy, const std::function<bool(const XEvent&)>& match,
                    std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Events that do not match are read and dropped.
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (match(ev)) return true;
        }
        // For example, with a 100 ms timeout and nothing in the first 40 ms, poll sleeps for at
        // most the remaining 60 ms; its result is ignored because the loop computes the remaining
        // time again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A connection of the test's own for one helper call.
struct Connection {
    // Uses $DISPLAY and leaves dpy null when no connection can be made; every caller checks dpy
    // before calling root() or atom().
    Display* dpy = XOpenDisplay(nullptr);
    ~Connection() {
        if (dpy) XCloseDisplay(dpy);
    }
    Window root() const { return DefaultRootWindow(dpy); }
    Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }
};

// Errors of requests on windows that went away meanwhile are expected here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Reads a window id from the first item of a WINDOW-typed property. It answers 0 when the property
// is missing, has another type or is not 32-bit; Xlib hands back 32-bit items as longs, hence the
// cast.
Window window_property(const Connection& c, Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    if (XGetWindowProperty(c.dpy, w, c.atom(name), 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1 && format == 32)
        out = static_cast<Window>(*reinterpret_cast<long*>(data));
    if (data) XFree(data);
    return out;
}

// Follows the EWMH check: the root names a window that must name itself in the same property. A
// property left behind by a manager that has ended names a gone window, and the error from reading
// it is swallowed by ignore_errors.
bool window_manager_running() {
    Connection c;
    if (!c.dpy) return false;
    auto old = XSetErrorHandler(ignore_errors);
    const Window check = window_property(c, c.root(), "_NET_SUPPORTING_WM_CHECK");
    const bool running =
        check != 0 && window_property(c, check, "_NET_SUPPORTING_WM_CHECK") == check;
    // XSync delivers any error from the requests above while ignore_errors is still the handler.
    XSync(c.dpy, False);
    XSetErrorHandler(old);
    return running;
}

bool composited() {
    Connection c;
    // A compositing manager for screen 0 owns the _NET_WM_CM_S0 selection.
    return c.dpy && XGetSelectionOwner(c.dpy, c.atom("_NET_WM_CM_S0")) != 0;
}

}  // namespace

// fork answers 0 in the child, so only the child runs the block below; if fork fails, pid_ is -1
// and running() and stop() then do nothing.
DesktopProgram::DesktopProgram(const std::vector<std::string>& argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The child's standard output and standard error go to /dev/null, so its messages stay out
        // of the test's output.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        // The c_str pointers stay valid because the child's copy of argv lives until execvp
        // replaces the process; execvp searches PATH, and exit code 127 marks an exec failure.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

DesktopProgram::~DesktopProgram() { stop(); }

bool DesktopProgram::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child runs; once it is reaped, pid_ becomes -1, so
    // later calls answer false without calling waitpid.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

// Sends SIGTERM and polls up to 5 s every 5 ms; only then sends SIGKILL and blocks until the child
// is reaped. pid_ is -1 afterwards, so the destructor's call does nothing.
void DesktopProgram::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                    std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::unique_ptr<DesktopProgram> start_window_manager(const std::string& config) {
    std::vector<std::string> argv{"openbox", "--sm-disable"};
    // An empty config starts openbox with its default bindings.
    if (!config.empty()) argv.insert(argv.end(), {"--config-file", config});
    return start_window_manager(argv);
}

std::unique_ptr<DesktopProgram> start_window_manager(const std::vector<std::string>& argv) {
    auto wm = std::make_unique<DesktopProgram>(argv);
    // Returning nullptr destroys wm, whose destructor stops the openbox that came up too late.
    if (!wait_until(window_manager_running, kServerStartLimit)) return nullptr;
    return wm;
}

std::unique_ptr<DesktopProgram> start_compositor() {
    auto cm = std::make_unique<DesktopProgram>(std::vector<std::string>{"xcompmgr"});
    if (!wait_until(composited, kServerStartLimit)) return nullptr;
    return cm;
}

bool stop_compositor(std::unique_ptr<DesktopProgram>& compositor) {
    // Resetting ends xcompmgr; the wait afterwards covers the time until its selection is seen
    // released.
    compositor.reset();
    return wait_until([] { return !composited(); }, kServerStartLimit);
}

bool window_manager_caught_up(std::chrono::milliseconds timeout) {
    Connection c;
    if (!c.dpy) return false;
    // An unmapped window of ours asks for its frame extents; the window manager answers by
    // setting them on it, after whatever came before the request.
    Window w = XCreateSimpleWindow(c.dpy, c.root(), 0, 0, 10, 10, 0, 0, 0);
    // The answer is a PropertyNotify for _NET_FRAME_EXTENTS on this window, so only property
    // changes are selected.
    XSelectInput(c.dpy, w, PropertyChangeMask);
    // Zero-initialised, so the message's data words are all 0.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = c.atom("_NET_REQUEST_FRAME_EXTENTS");
    e.xclient.format = 32;
    // Client messages for the window manager go to the root window with these masks, as EWMH
    // expects.
    XSendEvent(c.dpy, c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(c.dpy);
    const Atom extents = c.atom("_NET_FRAME_EXTENTS");
    const bool answered = wait_for_event(
        c.dpy,
        [&](const XEvent& ev) { return ev.type == PropertyNotify && ev.xproperty.atom == extents; },
        timeout);
    // The window is destroyed whether or not an answer came.
    XDestroyWindow(c.dpy, w);
    XSync(c.dpy, False);
    return answered;
}

bool program_caught_up(unsigned long id, std::chrono::milliseconds timeout) {
    Connection c;
    if (!c.dpy) return false;
    // The answer goes to the root window for the window manager: watch it there.
    XSelectInput(c.dpy, c.root(), SubstructureNotifyMask);
    const Atom ping = c.atom("_NET_WM_PING");
    // Counts across calls in the process: the first ping carries 1001, the next 1002.
    static long serial = 0;
    const long stamp = ++serial + 1000;  // told apart from anyone else's pings
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = c.atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    // These are the EWMH ping words: the protocol atom, a timestamp and the window. The client
    // sends the same message back to the root window, where the SubstructureNotify selection above
    // sees it.
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = static_cast<long>(id);
    // The window may have gone away by now, which would make the send fail with BadWindow.
    auto old = XSetErrorHandler(ignore_errors);
    XSendEvent(c.dpy, id, False, NoEventMask, &e);  // to the window's own client
    XFlush(c.dpy);
    const bool answered = wait_for_event(
        c.dpy,
        [&](const XEvent& ev) {
            // The stamp must also match, so pings sent by the window manager itself do not count.
            return ev.type == ClientMessage && ev.xclient.data.l[0] == static_cast<long>(ping) &&
                   ev.xclient.data.l[1] == stamp;
        },
        timeout);
    // XSync delivers any error while ignore_errors is still the handler.
    XSync(c.dpy, False);
    XSetErrorHandler(old);
    return answered;
}

unsigned long active_window() {
    Connection c;
    if (!c.dpy) return 0;
    // Answers 0 when the property is missing, the same as when no display is available.
    return window_property(c, c.root(), "_NET_ACTIVE_WINDOW");
}

void type_keys(const std::vector<unsigned long>& keysyms) {
    Connection c;
    if (!c.dpy) return;
    // Each key is pressed and released before the next one goes down.
    for (unsigned long sym : keysyms) {
        const KeyCode code = XKeysymToKeycode(c.dpy, sym);
        XTestFakeKeyEvent(c.dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(c.dpy, code, False, CurrentTime);
    }
    // XSync makes sure the server has received the events before the call returns.
    XSync(c.dpy, False);
}

void click_at(int x, int y) {
    Connection c;
    if (!c.dpy) return;
    // Moves the pointer to absolute coordinates on the default screen, then presses and releases
    // button 1 there.
    XTestFakeMotionEvent(c.dpy, DefaultScreen(c.dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(c.dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(c.dpy, 1, False, CurrentTime);
    XSync(c.dpy, False);
}

std::optional<Clock::time_point> press_chord(const std::vector<unsigned long>& keysyms,
                                             std::chrono::milliseconds hold) {
    Connection c;
    // An empty chord answers none, as a missing display does.
    if (!c.dpy || keysyms.empty()) return std::nullopt;
    std::vector<KeyCode> codes;
    for (unsigned long sym : keysyms) codes.push_back(XKeysymToKeycode(c.dpy, sym));
    Clock::time_point last_down{};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // A person's fingers land a few tens of milliseconds apart.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // last_down is taken just before the last press is sent. With three keys, the downs come
        // at about 0, 30 and 60 ms, and the releases follow `hold` after that, at about 210 ms for
        // 150 ms.
        last_down = Clock::now();
        XTestFakeKeyEvent(c.dpy, codes[i], True, CurrentTime);
        // Flushing after each press sends it to the server at once instead of batching it with the
        // others, so the gaps between them are kept.
        XFlush(c.dpy);
    }
    std::this_thread::sleep_for(hold);
    // The keys are released in reverse order, with no pause between releases.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(c.dpy, *it, False, CurrentTime);
    XSync(c.dpy, False);
    return last_down;
}

unsigned long screen_pixel(int x, int y) {
    Connection c;
    if (!c.dpy) return 0;
    // Takes a 1x1 image of the root window at the point; 0 comes back both on failure and for a
    // black pixel.
    XImage* image = XGetImage(c.dpy, c.root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    // A 24-bit true-colour screen: the pixel is 0xRRGGBB already.
    const unsigned long pixel =
        XGetPixel(image, 0, 0) & (image->red_mask | image->green_mask | image->blue_mask);
    XDestroyImage(image);
    return pixel;
}

}  // namespace mx::test
