// The key synthesis as an X client sees it, on an X server of the test's own: Ctrl+V lands in
// the focused window each time it is sent, all on the one connection the service keeps, and a
// connection that broke, or could not be opened, is opened again at the next keystroke.
#include "shell/x11_key_synthesis.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <vector>

#include "private_servers.h"
#include "test_support.h"
// Xlib after gtest: its macros (None, Bool) clash with names there.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mx::shell {
namespace {

using namespace std::chrono_literals;

// A window of the test's own with the keyboard focus, counting the Ctrl+V it gets.
class TestWindow {
  public:
    TestWindow() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(d_, w_, KeyPressMask | StructureNotifyMask);
        XMapWindow(d_, w_);
        mapped_ = next([&](const XEvent& e) { return e.type == MapNotify; });
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
        v_ = XKeysymToKeycode(d_, XK_v);
    }
    ~TestWindow() {
        if (d_) XCloseDisplay(d_);
    }

    bool ready() const { return d_ && mapped_; }
    unsigned long id() const { return w_; }

    // Waits until the window has had `n` Ctrl+V in all; false at the deadline.
    bool got_pastes(int n) {
        while (pastes_ < n)
            if (!next([&](const XEvent& e) {
                    return e.type == KeyPress && e.xkey.keycode == v_ &&
                           (e.xkey.state & ControlMask);
                }))
                return false;
        return true;
    }
    int pastes() const { return pastes_; }

  private:
    // Reads events until one that `wanted` is true of; false when none came in time.
    template <class F>
    bool next(F wanted) {
        const auto end = std::chrono::steady_clock::now() + test::kWindowWaitLimit;
        for (;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == KeyPress && e.xkey.keycode == v_ && (e.xkey.state & ControlMask))
                    ++pastes_;
                if (wanted(e)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    Display* d_ = nullptr;
    Window w_ = 0;
    bool mapped_ = false;
    unsigned v_ = 0;
    int pastes_ = 0;
};

class X11KeySynthesisTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::start_private_display("800x600x24")) << "Xvfb did not start";
    }

    void SetUp() override { ASSERT_TRUE(window_.ready()) << "the test window was not shown"; }

    // The connections the service opens, counted, the last one kept to be broken.
    X11KeySynthesis::Connect counting(const char* first_display = nullptr) {
        return [this, first_display] {
            last_ = xcb_connect(opened_++ == 0 ? first_display : nullptr, nullptr);
            return last_;
        };
    }

    // Ctrl+V as the paste sends it; true when the display took all four events.
    static bool paste(KeySynthesis& keys) {
        const auto chord = keys.keycodes({kKeysymControlL, kKeysymLowerV});
        if (!chord) {
            ADD_FAILURE() << chord.error();
            return false;
        }
        EXPECT_TRUE(wait_for_keys_up(keys, 3s)) << "keys held on a display nobody types on";
        return keys.send(chord_events(*chord)) == std::vector<bool>(4, true);
    }

    TestWindow window_;
    int opened_ = 0;
    xcb_connection_t* last_ = nullptr;
};

TEST_F(X11KeySynthesisTest, AKeystrokeSentTwiceLandsTwiceOverOneConnection) {
    X11KeySynthesis keys(counting());
    const PasteTarget target = keys.keys_target();
    EXPECT_NE(target.resource_mask, 0u);
    EXPECT_EQ(target.client, window_.id() & ~target.resource_mask) << "not the focused window";
    EXPECT_TRUE(paste(keys));
    EXPECT_TRUE(paste(keys));
    EXPECT_TRUE(window_.got_pastes(2)) << window_.pastes() << " Ctrl+V arrived";
    EXPECT_EQ(opened_, 1);
}

TEST_F(X11KeySynthesisTest, AConnectionThatBrokeOrWasNotOpenedIsOpenedAgain) {
    {
        SCOPED_TRACE("the server could not be reached at first");
        X11KeySynthesis keys(counting(":65000"));
        EXPECT_FALSE(keys.keycodes({kKeysymControlL, kKeysymLowerV}));
        EXPECT_TRUE(paste(keys));
        EXPECT_TRUE(window_.got_pastes(1)) << window_.pastes() << " Ctrl+V arrived";
        EXPECT_EQ(opened_, 2);
    }
    opened_ = 0;
    {
        SCOPED_TRACE("the connection broke after a keystroke");
        X11KeySynthesis keys(counting());
        EXPECT_TRUE(paste(keys));
        EXPECT_TRUE(window_.got_pastes(2));
        ASSERT_EQ(opened_, 1);
        ::shutdown(xcb_get_file_descriptor(last_), SHUT_RDWR);
        EXPECT_TRUE(paste(keys));
        EXPECT_TRUE(paste(keys));
        EXPECT_TRUE(window_.got_pastes(4)) << window_.pastes() << " Ctrl+V arrived";
        EXPECT_EQ(opened_, 2);
    }
}

}  // namespace
}  // namespace mx::shell
