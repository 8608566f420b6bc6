// Handing a clipboard to the display's clipboard manager as a program that ends does, on an X
// server and a session bus of the test's own: Xfce's settings daemon stores every target, a
// large image too (sent in pieces); xfce4-clipman, which never answers a store, holds the
// conversation up only for its bound; without a manager nothing waits.
#include "shell/clipboard_store.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "clipboard_manager.h"
#include "main_loop.h"
#include "private_servers.h"
// Xlib after gtest: its macros (None, Bool) clash with names there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using shell::SelectionTarget;
using shell::StoreOutcome;

class ClipboardStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The flooding manager below talks to the server from a thread of its own.
        ASSERT_NE(XInitThreads(), 0);
        ASSERT_TRUE(start_private_display("800x600x24")) << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    // The conversation serves the manager's requests itself: the test's loop need not turn.
    static StoreOutcome store(const std::vector<SelectionTarget>& targets,
                              std::chrono::milliseconds bound) {
        return shell::store_with_clipboard_manager(std::getenv("DISPLAY"), targets, bound);
    }
};

std::map<std::string, std::string> as_contents(const std::vector<SelectionTarget>& targets) {
    std::map<std::string, std::string> out;
    for (const auto& t : targets) out[t.name] = t.bytes;
    return out;
}

TEST_F(ClipboardStore, XfcesSettingsDaemonKeepsEveryTargetAfterTheProgramHasEnded) {
    ClipboardManager manager(ManagerKind::xfsettingsd);
    ASSERT_TRUE(manager.started()) << "xfsettingsd did not start as the clipboard manager";
    std::string image(3 << 20, '\0');  // far more than one request holds
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
    const std::vector<SelectionTarget> cases[] = {
        {{"UTF8_STRING", "UTF8_STRING", 8, "Grüße — naïve"},
         {"text/html", "text/html", 8, "<b>Grüße</b> — naïve"}},
        {{"image/png", "image/png", 8, image}},
    };
    for (const auto& targets : cases) {
        SCOPED_TRACE(targets.front().name);
        EXPECT_EQ(store(targets, 10s), StoreOutcome::stored);
        // The window that offered them went with the conversation's connection.
        std::map<std::string, std::string> kept;
        EXPECT_TRUE(
            pump_until([&] { return (kept = clipboard_contents()) == as_contents(targets); }, 10s))
            << kept.size() << " targets kept";
        clear_clipboard_owner();
    }
    EXPECT_TRUE(manager.running());
}

TEST_F(ClipboardStore, AManagerThatNeverAnswersHoldsTheQuitUpOnlyForTheBound) {
    ClipboardManager manager(ManagerKind::clipman);
    ASSERT_TRUE(manager.started()) << "xfce4-clipman did not start as the clipboard manager";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store({{"UTF8_STRING", "UTF8_STRING", 8, "kept"}}, 1500ms), StoreOutcome::no_answer);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
}

TEST_F(ClipboardStore, WithoutAManagerNothingWaits) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store({{"UTF8_STRING", "UTF8_STRING", 8, "kept"}}, 30s), StoreOutcome::no_manager);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A clipboard manager that answers a store with requests without end: each time it is asked to
// store, it asks for the clipboard's targets with MULTIPLE again and again, as fast as the server
// takes them, for at most `flood_for`.
class FloodingManager {
  public:
    explicit FloodingManager(std::chrono::seconds flood_for) {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        const Atom manager = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
        XSetSelectionOwner(d_, manager, w_, CurrentTime);
        started_ = XGetSelectionOwner(d_, manager) == w_;
        if (started_) thread_ = std::thread([this, flood_for] { serve(flood_for); });
    }
    ~FloodingManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    bool started() const { return started_; }
    long requests() const { return requests_; }

  private:
    void serve(std::chrono::seconds flood_for) {
        const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
        const Atom save = XInternAtom(d_, "SAVE_TARGETS", False);
        const Atom multiple = XInternAtom(d_, "MULTIPLE", False);
        const Atom pair = XInternAtom(d_, "ATOM_PAIR", False);
        const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        const Atom property = XInternAtom(d_, "FLOOD", False);
        const long pairs[] = {static_cast<long>(utf8), static_cast<long>(utf8)};
        bool flooding = false;
        const auto end = std::chrono::steady_clock::now() + flood_for;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == SelectionRequest && e.xselectionrequest.target == save)
                    flooding = true;  // never answered
            }
            if (!flooding) {
                pollfd p{ConnectionNumber(d_), POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            for (int i = 0; i < 50; ++i, ++requests_) {
                XChangeProperty(d_, w_, property, pair, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(pairs), 2);
                XConvertSelection(d_, clipboard, multiple, property, w_, CurrentTime);
            }
            XSync(d_, False);
        }
    }

    Display* d_ = nullptr;
    Window w_ = 0;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> requests_{0};
    std::thread thread_;
};

TEST_F(ClipboardStore, AManagerThatFloodsTheStoreWithRequestsHoldsTheQuitUpOnlyForTheBound) {
    FloodingManager manager(15s);
    ASSERT_TRUE(manager.started());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store({{"UTF8_STRING", "UTF8_STRING", 8, "kept"}}, 1500ms), StoreOutcome::no_answer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_GT(manager.requests(), 0) << "the manager never asked";
}

}  // namespace
}  // namespace mx::test
