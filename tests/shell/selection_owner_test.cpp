// The clipboard's owner as the program runs it, on an X server of the test's own: what it serves
// comes back whole however it is asked for, its ownership holds against an owner that took the
// clipboard a moment before, and a requestor that stops taking pieces holds nothing without end.
#include "shell/selection_owner.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clipboard.h"
#include "main_loop.h"
#include "private_servers.h"
// Xlib after gtest: its macros (None, Bool) clash with names there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using shell::SelectionOwner;
using shell::SelectionTarget;
using shell::SelectionTargets;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class SelectionOwnerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("800x600x24")) << "Xvfb did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    // The owner on a connection of its own, served by the test's loop as the program's is.
    void SetUp() override {
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr);
        XSetErrorHandler(ignore_x_errors);
        owner_ = std::make_unique<SelectionOwner>(d_);
        owner_->on_lost = [this] { ++lost_; };
        source_ = g_unix_fd_add(
            ConnectionNumber(d_), G_IO_IN,
            [](gint, GIOCondition, gpointer self) -> gboolean {
                static_cast<SelectionOwnerTest*>(self)->serve();
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    void TearDown() override {
        g_source_remove(source_);
        owner_.reset();
        XCloseDisplay(d_);
        clear_clipboard_owner();
    }

    void serve() {
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            owner_->handle(e);
        }
    }

    static SelectionTargets targets(std::vector<SelectionTarget> t) {
        return std::make_shared<const std::vector<SelectionTarget>>(std::move(t));
    }

    Display* d_ = nullptr;
    std::unique_ptr<SelectionOwner> owner_;
    guint source_ = 0;
    int lost_ = 0;
};

// A client of the test's own that asks the way programs do, on its own connection.
class Requestor {
  public:
    Requestor() : d_(XOpenDisplay(nullptr)) {
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, w_, PropertyChangeMask);
    }
    ~Requestor() { XCloseDisplay(d_); }
    Display* display() const { return d_; }
    Window window() const { return w_; }
    Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

    void ask(Atom target, Atom property) {
        XConvertSelection(d_, atom("CLIPBOARD"), target, property, w_, CurrentTime);
        XFlush(d_);
    }

    // The answers to requests, by property (None where it was refused), while the test's loop
    // serves the owner.
    std::vector<XSelectionEvent> answers(std::size_t n) {
        std::vector<XSelectionEvent> out;
        pump_until(
            [&] {
                XEvent e;
                while (XCheckTypedWindowEvent(d_, w_, SelectionNotify, &e))
                    out.push_back(e.xselection);
                return out.size() >= n;
            },
            20s);
        return out;
    }

    std::string property(Atom property, Atom* type = nullptr, int* format = nullptr) {
        Atom t = None;
        int f = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w_, property, 0, 1 << 24, True, AnyPropertyType, &t, &f, &n,
                               &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), n * (f == 32 ? sizeof(long) : f / 8));
            XFree(data);
        }
        if (type) *type = t;
        if (format) *format = f;
        return out;
    }

  private:
    Display* d_;
    Window w_;
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + i / 4099);
    return s;
}

TEST_F(SelectionOwnerTest, EveryTargetComesBackWholeAndInItsOwnType) {
    const std::vector<long> numbers{7, 40000, 0x7fffffff};  // 32 bits on the wire
    const std::string as_longs(reinterpret_cast<const char*>(numbers.data()),
                               numbers.size() * sizeof(long));
    auto served = shell::text_targets("Grüße — naïve");
    served.push_back({"text/html", "text/html", 8, "<b>Grüße</b>"});
    served.push_back({"image/png", "image/png", 8, pattern(6 << 20)});  // in pieces
    served.push_back({"application/x-numbers", "INTEGER", 32, as_longs});
    ASSERT_TRUE(owner_->own(targets(served)));

    std::map<std::string, std::string> want;
    for (const auto& t : served) want[t.name] = t.bytes;
    const auto got = clipboard_contents();
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.count(name));
        EXPECT_TRUE(got.at(name) == bytes) << got.at(name).size() << " bytes of " << bytes.size();
    }
}

TEST_F(SelectionOwnerTest, ATextOutsideLatin1IsNotOfferedAsString) {
    const auto served = shell::text_targets("Привет");
    for (const auto& t : served) EXPECT_NE(t.name, "STRING");
    const auto latin = shell::text_targets("Grüße");
    ASSERT_EQ(latin.back().name, "STRING");
    EXPECT_EQ(latin.back().bytes,
              "Gr\xfc\xdf"
              "e");
}

TEST_F(SelectionOwnerTest, MultipleAnswersEachPairAndRefusesWhatItDoesNotHold) {
    ASSERT_TRUE(owner_->own(targets(
        {{"UTF8_STRING", "UTF8_STRING", 8, "one"}, {"text/html", "text/html", 8, "<i>two</i>"}})));
    Requestor r;
    const Atom p1 = r.atom("P1"), p2 = r.atom("P2"), p3 = r.atom("P3"), list = r.atom("LIST");
    const long pairs[] = {static_cast<long>(r.atom("UTF8_STRING")), static_cast<long>(p1),
                          static_cast<long>(r.atom("text/html")),   static_cast<long>(p2),
                          static_cast<long>(r.atom("image/png")),   static_cast<long>(p3)};
    XChangeProperty(r.display(), r.window(), list, r.atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 6);
    r.ask(r.atom("MULTIPLE"), list);
    const auto answers = r.answers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].property, list);
    EXPECT_EQ(r.property(p1), "one");
    EXPECT_EQ(r.property(p2), "<i>two</i>");
    const std::string result = r.property(list);
    ASSERT_EQ(result.size(), sizeof(pairs));
    const long* back = reinterpret_cast<const long*>(result.data());
    EXPECT_EQ(back[0], pairs[0]);
    EXPECT_EQ(back[2], pairs[2]);
    EXPECT_EQ(back[4], static_cast<long>(None)) << "a target it does not hold is refused";
}

// Another program took the clipboard a moment ago, with the server's time of that moment: the
// ownership taken now is still the newer one, and the time it names is not older.
TEST_F(SelectionOwnerTest, OwnershipHoldsAgainstAnOwnerFromAMomentBefore) {
    Requestor other;
    const Atom clipboard = other.atom("CLIPBOARD");
    XChangeProperty(other.display(), other.window(), other.atom("STAMP"), XA_STRING, 8,
                    PropModeAppend, nullptr, 0);
    XEvent stamp;
    XWindowEvent(other.display(), other.window(), PropertyChangeMask, &stamp);
    XSetSelectionOwner(other.display(), clipboard, other.window(), stamp.xproperty.time);
    XSync(other.display(), False);
    ASSERT_EQ(XGetSelectionOwner(other.display(), clipboard), other.window());

    ASSERT_TRUE(owner_->own(targets({{"UTF8_STRING", "UTF8_STRING", 8, "ours"}})));
    EXPECT_EQ(clipboard_owner(), owner_->window());
    Requestor r;
    r.ask(r.atom("TIMESTAMP"), r.atom("T"));
    ASSERT_EQ(r.answers(1).size(), 1u);
    const std::string t = r.property(r.atom("T"));
    ASSERT_EQ(t.size(), sizeof(long));
    EXPECT_GE(static_cast<Time>(*reinterpret_cast<const long*>(t.data())), stamp.xproperty.time);
    EXPECT_EQ(clipboard_text(), "ours");
}

TEST_F(SelectionOwnerTest, ALossIsReportedOnceAndItsOwnGivingUpIsNone) {
    const auto text = targets({{"UTF8_STRING", "UTF8_STRING", 8, "ours"}});
    ASSERT_TRUE(owner_->own(text));
    owner_->give_up();
    EXPECT_EQ(clipboard_owner(), 0u);
    ASSERT_TRUE(owner_->own(text));
    ASSERT_TRUE(owner_->own(text));
    pump_for(200ms);
    EXPECT_EQ(lost_, 0) << "its own clears are not a loss";
    EXPECT_TRUE(owner_->owns());

    gtk_clipboard_set_text(clipboard(), "theirs", -1);
    EXPECT_TRUE(pump_until([&] { return lost_ > 0; }, 10s)) << "the loss was not seen";
    pump_for(200ms);
    EXPECT_EQ(lost_, 1);
    EXPECT_FALSE(owner_->owns());
    EXPECT_EQ(owner_->serving(), nullptr);
    EXPECT_EQ(clipboard_text(), "theirs");
}

// Requestors that ask for a large target and never take a piece: only a few transfers run at
// once, the rest are refused at once, and one that is taken still comes whole.
TEST_F(SelectionOwnerTest, TransfersThatAreNeverTakenAreBounded) {
    const std::string image = pattern(2 << 20);
    ASSERT_TRUE(owner_->own(targets({{"image/png", "image/png", 8, image}})));
    Requestor stalled;
    const std::size_t asked = shell::kTransfersAtOnce + 4;
    for (std::size_t i = 0; i < asked; ++i) {
        std::string property = "P";
        property += std::to_string(i);
        stalled.ask(stalled.atom("image/png"), stalled.atom(property.c_str()));
    }
    const auto answers = stalled.answers(asked);
    ASSERT_EQ(answers.size(), asked);
    std::size_t incr = 0;
    for (const auto& a : answers) incr += a.property != None;
    EXPECT_EQ(incr, shell::kTransfersAtOnce);

    // A stalled requestor's window that goes away ends its transfers.
    XDestroyWindow(stalled.display(), stalled.window());
    XSync(stalled.display(), False);
    EXPECT_EQ(clipboard_contents()["image/png"].size(), image.size())
        << "a requestor that takes the pieces is still served";
}

}  // namespace
}  // namespace mx::test
