/*
 * Starts a browser or LibreOffice Writer on the test display, with a profile and a page written
 * into `dir`, and finds its top window by name through Xlib. For the browsers, the page copies the
 * field's text into the document title between "mxpaste[" and "]", and text() reads the window's
 * _NET_WM_NAME. For Writer, text() selects all, copies, and fetches the clipboard with an X
 * selection request on a connection of its own. focused_and_empty drives the window with xdotool
 * and is what gives the field the keyboard before a paste.
 */
#include "paste_application.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_session.h"
#include "test_support.h"
#include "x11_windows.h"

// Last: Xlib's macros clash with the standard headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The page's title carries the field's text between these, so the test reads it off the window.
constexpr std::string_view kOpen = "mxpaste[";
// In front of it while the field does not have the keyboard: a Ctrl+V then is no paste into it.
constexpr std::string_view kAway = "away ";

// Polls every 20 ms without turning any main loop. It gives false as soon as the deadline has
// passed, without a last look at `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string page(Application app) {
    // The field fills the whole window, so the click at 200,200 in focused_and_empty lands in it.
    const std::string fill = "position:fixed;inset:0;width:100%;height:100%;margin:0";
    std::string field, value;
    switch (app) {
        case Application::chromium_contenteditable:
            field = "<div id=f contenteditable autofocus style=\"" + fill + "\"></div>";
            // A contenteditable has no value, so its rendered text is read. The textarea and the
            // input use value.
            value = "f.innerText";
            break;
        case Application::chromium_input:
            field = "<input id=f autofocus style=\"" + fill + "\">";
            value = "f.value";
            break;
        // The default covers chromium_textarea, firefox and writer. Writer never opens the page.
        default:
            field = "<textarea id=f autofocus style=\"" + fill + "\"></textarea>";
            value = "f.value";
    }
    // show() runs on each mutation, on each input event, and on focus or blur by way of
    // setTimeout, so hasFocus and activeElement are read after the change. A trailing newline is
    // dropped. A focused field holding "hi" gives "mxpaste[hi]"; an unfocused one gives "away
    // mxpaste[hi]".
    return "<!doctype html><meta charset=utf-8><title>" + std::string(kOpen) + "]</title>" + field +
           "<script>const f = document.getElementById('f');"
           "new MutationObserver(show).observe(f, {childList: true, subtree: true, "
           "characterData: true});"
           "f.addEventListener('input', show);"
           "for (const e of ['focus', 'blur']) window.addEventListener(e, () => setTimeout(show), "
           "true);"
           "function show() { const away = document.hasFocus() && document.activeElement === f ? "
           "'' : '" +
           std::string(kAway) + "'; document.title = away + '" + std::string(kOpen) + "' + " +
           value +
           ".replace(/\\n$/, '') + ']'; }"
           "show();</script>";
}

// LibreOffice's first start with a new profile would show its tip of the day over the document.
void writer_profile(const fs::path& profile) {
    fs::create_directories(profile / "user");
    // Turns off the tip of the day and marks the setup as completed in the new profile's registry
    // file.
    std::ofstream(profile / "user" / "registrymodifications.xcu")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop "
           "oor:name=\"ShowTipOfTheDay\" oor:op=\"fuse\"><value>false</value></prop></item>\n"
           "<item oor:path=\"/org.openoffice.Setup/Office\"><prop "
           "oor:name=\"ooSetupInstCompleted\" "
           "oor:op=\"fuse\"><value>true</value></prop></item>\n"
           "</oor:items>\n";
}

std::vector<std::string> command_of(Application app, const fs::path& dir) {
    const std::string url = "file://" + (dir / "page.html").string();
    switch (app) {
        case Application::firefox:
            fs::create_directories(dir / "firefox");
            // --new-instance and --no-remote keep it from handing the URL to another running
            // Firefox, and --profile points it at the fresh directory in `dir`.
            return {"firefox-esr", "--new-instance",           "--no-remote",
                    "--profile",   (dir / "firefox").string(), url};
        case Application::writer:
            writer_profile(dir / "writer");
            // No URL: Writer starts with a new empty document.
            return {"soffice", "-env:UserInstallation=file://" + (dir / "writer").string(),
                    "--norestore", "--nologo", "--writer"};
        default: {
            std::vector<std::string> args = {"chromium",
                                             "--no-first-run",
                                             "--disable-background-networking",
                                             "--disable-component-update",
                                             "--disable-sync",
                                             "--disable-quic",
                                             "--user-data-dir=" + (dir / "chromium").string(),
                                             "--app=" + url};
            // A store of its own: asking the desktop's keyring opens its password prompt over
            // the page.
            args.push_back("--password-store=basic");
            // Chromium refuses to run as root with its sandbox on.
            if (::geteuid() == 0) args.push_back("--no-sandbox");
            return args;
        }
    }
}

struct Connection {
    // Each Connection opens its own display connection. dpy is null when no display can be opened,
    // and every user checks for that.
    Display* dpy = XOpenDisplay(nullptr);
    ~Connection() {
        if (dpy) XCloseDisplay(dpy);
    }
    // With False the atom is created when it does not exist yet.
    Atom atom(const char* name) const { return XInternAtom(dpy, name, False); }
};

// Windows may vanish between XQueryTree and the property read. Xlib's default handler would end
// the process on the BadWindow error that follows.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string window_name(const Connection& c, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // Reads up to 4096 32-bit units as UTF8_STRING. A missing property, another type or another
    // format leaves the name empty.
    if (XGetWindowProperty(c.dpy, w, c.atom("_NET_WM_NAME"), 0, 4096, False, c.atom("UTF8_STRING"),
                           &type, &format, &n, &after, &data) == Success &&
        data && format == 8)
        name.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    return name;
}

// The first window below the root whose name contains `needle`, 0 when none does.
Window window_named(const std::string& needle) {
    Connection c;
    if (!c.dpy) return 0;
    auto old = XSetErrorHandler(ignore_errors);
    // Depth first in stacking order, stopping at the first match. A window whose own name matches
    // is not searched below.
    std::function<Window(Window, int)> walk = [&](Window parent, int depth) -> Window {
        Window root = 0, up = 0, *kids = nullptr;
        unsigned int n = 0;
        // More than 8 levels below the root, or a window that no longer exists, counts as no
        // match.
        if (depth > 8 || !XQueryTree(c.dpy, parent, &root, &up, &kids, &n)) return 0;
        Window found = 0;
        for (unsigned int i = 0; i < n && !found; ++i)
            if (window_name(c, kids[i]).find(needle) != std::string::npos)
                found = kids[i];
            else
                found = walk(kids[i], depth + 1);
        if (kids) XFree(kids);
        return found;
    };
    const Window found = walk(DefaultRootWindow(c.dpy), 0);
    // XSync before the old handler is restored, so errors from requests still queued reach
    // ignore_errors.
    XSync(c.dpy, False);
    XSetErrorHandler(old);
    return found;
}

bool xdotool(const std::vector<std::string>& args) {
    // timeout bounds each xdotool run at 20 s. Its exit status 124 on expiry makes the call false
    // like any other failure.
    std::vector<std::string> argv = {"timeout", "20", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv).exit_code == 0;
}

// The clipboard's text as UTF8_STRING, asked of its owner on a connection of our own; none when
// it has no owner or does not answer within `bound`.
std::optional<std::string> clipboard_utf8(std::chrono::milliseconds bound) {
    Connection c;
    if (!c.dpy) return std::nullopt;
    const Atom clipboard = c.atom("CLIPBOARD"), property = c.atom("MURMELIX_TEST_TEXT");
    // An unmapped 1x1 window only to receive the converted property.
    Window w = XCreateSimpleWindow(c.dpy, DefaultRootWindow(c.dpy), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(c.dpy, clipboard, c.atom("UTF8_STRING"), property, w, CurrentTime);
    XFlush(c.dpy);
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
        XEvent e;
        // No answer yet: wait up to 50 ms for data on the connection's socket, then look again.
        if (!XCheckTypedWindowEvent(c.dpy, w, SelectionNotify, &e)) {
            pollfd p{ConnectionNumber(c.dpy), POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        // A None property is the owner's refusal to convert.
        if (e.xselection.property == None) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::string> text;
        // True deletes the property once it is read. 1 << 20 units allows up to 4 MiB of text.
        if (XGetWindowProperty(c.dpy, w, property, 0, 1 << 20, True, AnyPropertyType, &type,
                               &format, &n, &after, &data) == Success &&
            data && format == 8)
            text = std::string(reinterpret_cast<const char*>(data), n);
        if (data) XFree(data);
        return text;
    }
    return std::nullopt;
}

}  // namespace

const char* application_name(Application app) {
    switch (app) {
        case Application::chromium_textarea:
            return "Chromium, a textarea";
        case Application::chromium_contenteditable:
            return "Chromium, a contenteditable";
        case Application::chromium_input:
            return "Chromium, an input";
        case Application::firefox:
            return "Firefox ESR, a textarea";
        case Application::writer:
            return "LibreOffice Writer";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

PasteApplication::PasteApplication(Application app, const fs::path& dir) : app_(app) {
    fs::create_directories(dir);
    std::ofstream(dir / "page.html") << page(app);
    program_ = std::make_unique<DesktopProgram>(command_of(app, dir));
    // A browser title may start with "away ", so the needle is matched anywhere in the name, not
    // only at its start.
    const std::string needle =
        app == Application::writer ? "LibreOffice Writer" : std::string(kOpen);
    // A first start with a new profile takes a while on a loaded machine.
    wait_until([&] { return (window_ = window_named(needle)) != 0 || !program_->running(); }, 120s);
}

PasteApplication::~PasteApplication() = default;

bool PasteApplication::running() { return program_->running(); }

// Read fresh on each call, and empty when no display connection opens.
std::string PasteApplication::title() const {
    Connection c;
    return c.dpy ? window_name(c, window_) : std::string();
}

bool PasteApplication::focused_and_empty() {
    const std::string id = std::to_string(window_);
    // --sync waits for the activation, and the next line confirms it through active_window.
    if (!xdotool({"windowactivate", "--sync", id})) return false;
    if (!wait_for_windows([&] { return active_window() == window_; })) return false;
    if (app_ != Application::writer &&
        !xdotool({"mousemove", "--window", id, "200", "200", "click", "1"}))
        return false;
    // Writer's document is cleared with select-all and Backspace, with no check that it is empty
    // afterwards.
    if (app_ == Application::writer)
        return xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"});
    // A key typed into the field shows in the title: the page takes keys now. A browser just
    // started has the field's focus some time before that on a loaded machine, and drops the keys
    // it gets meanwhile, a paste keystroke too: the key is typed again until it shows.
    const std::string empty = std::string(kOpen) + "]", typed = std::string(kOpen) + "x]";
    const auto end = Clock::now() + kWindowWaitLimit;
    bool takes_keys = false;
    while (!takes_keys && Clock::now() < end) {
        // Each round clears the field and types "x", then waits 3 s for the title to show it.
        // Rounds repeat until kWindowWaitLimit.
        if (!xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace", "x"})) return false;
        // starts_with rejects an "away " title, so this also proves the field has the keyboard.
        takes_keys = wait_for_windows([&] { return title().starts_with(typed); }, 3s);
    }
    // The "x" is removed, and "mxpaste[]" confirms an empty field.
    return takes_keys && xdotool({"key", "--clearmodifiers", "BackSpace"}) &&
           wait_for_windows([&] { return title().starts_with(empty); });
}

std::string PasteApplication::text() {
    if (app_ != Application::writer) {
        const std::string t = title();
        // rfind takes the last ']', so a text holding ']' stays whole: "mxpaste[a]b]" gives "a]b".
        // Without both markers the whole title is returned.
        const auto open = t.find(kOpen), close = t.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) return t;
        // For "away mxpaste[hi]": open is 5 and close is 15, so substr(13, 2) gives "hi".
        return t.substr(open + kOpen.size(), close - open - kOpen.size());
    }
    // Its copy replaces whoever held the clipboard, so it is told apart by the owner's change.
    {
        Connection c;
        if (!c.dpy) return {};
        // Dropping the owner first means a non-None owner after ctrl+c comes from Writer's copy.
        XSetSelectionOwner(c.dpy, c.atom("CLIPBOARD"), None, CurrentTime);
        XSync(c.dpy, False);
    }
    if (!xdotool({"key", "--clearmodifiers", "ctrl+a", "ctrl+c"})) return {};
    std::optional<std::string> copied;
    wait_until(
        [&] {
            Connection c;
            // Each try asks the owner for up to 5 s, inside a 20 s overall wait. The assignment
            // makes the condition true only when text came back.
            return c.dpy && XGetSelectionOwner(c.dpy, c.atom("CLIPBOARD")) != None &&
                   (copied = clipboard_utf8(5s));
        },
        20s);
    // An empty string when no copy could be read.
    std::string t = copied.value_or("");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

}  // namespace mx::test
