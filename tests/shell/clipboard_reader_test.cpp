// Reading another program's clipboard, on an X server of the test's own, from owners that behave
// as real programs do: GTK encoding an image in each form it is asked for, a slow single-threaded
// owner, one without a list of targets, one that sends its content in pieces without end, and a
// copy made while the clipboard is being kept; one that sends a form in slow pieces, or lists
// hundreds of targets, answers a form badly, or gives the clipboard up once it has been read.
#include "shell/clipboard_reader.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "clipboard.h"
#include "main_loop.h"
#include "private_servers.h"
#include "test_support.h"
// Xlib after the others: its macros (None, Bool) clash with names there.
#include <X11/Xlib.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using shell::ClipboardRead;

class ClipboardReader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("800x600x24")) << "Xvfb did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override { clear_clipboard_owner(); }

    // What read_clipboard hands over, waited for on the loop.
    static std::optional<ClipboardRead> read(std::chrono::seconds timeout = 30s) {
        auto out = std::make_shared<std::optional<ClipboardRead>>();
        shell::read_clipboard([out](ClipboardRead r) { *out = std::move(r); });
        pump_until([&] { return out->has_value(); }, timeout);
        return *out;
    }
};

std::map<std::string, std::string> as_map(const ClipboardRead& r) {
    std::map<std::string, std::string> out;
    for (const auto& t : r.targets) out[t.name] = t.bytes;
    return out;
}

std::vector<std::string> names(const ClipboardRead& r) {
    std::vector<std::string> out;
    for (const auto& t : r.targets) out.push_back(t.name);
    return out;
}

// A program of the test's own (under the build folder) that copied what `args` say, once it
// owns the clipboard.
std::unique_ptr<ChildProcess> owner(const char* program, std::vector<std::string> args) {
    auto owner = std::make_unique<ChildProcess>(
        ChildOptions{.executable = binary_dir() / "tests" / program, .args = std::move(args)});
    if (!owner->wait_for_line("owning the clipboard", 30s)) return nullptr;
    return owner;
}
// A GTK program (murmelix_clipboard_owner's command line).
std::unique_ptr<ChildProcess> gtk_owner(std::vector<std::string> args) {
    return owner("e2e/murmelix_clipboard_owner", std::move(args));
}
// A program of plain Xlib (murmelix_selection_owner's command line).
std::unique_ptr<ChildProcess> x_owner(std::vector<std::string> args) {
    return owner("shell/murmelix_selection_owner", std::move(args));
}

bool asked_for(const ChildProcess& owner, const std::string& target) {
    return owner.has_line("asked for " + target);
}

// The process's peak resident memory, from /proc.
std::size_t peak_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// An image copied in a GTK program, which encodes each form when asked for it: the owner's own
// form (png) comes back whole, and it is not made to encode the picture again as jpeg, tiff, bmp
// or ico for nothing.
TEST_F(ClipboardReader, AGtkImageComesBackInItsOwnFormAloneAndWhole) {
    auto owner = gtk_owner({"--image", "1920x1080", "text/x-after-the-image=1"});
    ASSERT_NE(owner, nullptr);
    // As for a dictation: kept from the recording's start, which lasts until the image is read.
    shell::keep_users_clipboard();
    ASSERT_TRUE(pump_until([&] { return asked_for(*owner, "text/x-after-the-image"); }, 60s))
        << owner->err();
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->whole());
    EXPECT_EQ(names(*r), (std::vector<std::string>{"image/png", "text/x-after-the-image"}));
    const std::string png = as_map(*r)["image/png"];
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                        png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(got), 1920);
    EXPECT_EQ(gdk_pixbuf_get_height(got), 1080);
    g_object_unref(loader);
    std::size_t images_asked = 0;
    for (const auto& line : owner->err_lines())
        images_asked += line.starts_with("asked for image/");
    EXPECT_EQ(images_asked, 1u) << owner->err();
}

// An owner that answers one request at a time, slowly: the text and the html come first, and a
// read kept from a recording's start has the time it needs for the rest.
TEST_F(ClipboardReader, ASlowOwnerGivesTheTextAndHtmlFirstAndAllOfItWhenKept) {
    std::vector<std::string> offered;
    for (int i = 0; i < 12; ++i)
        offered.push_back("application/x-form-" + std::to_string(i) + "=" + std::to_string(i));
    offered.push_back("text/html=<b>Fett</b>");
    offered.push_back("UTF8_STRING=Fett");
    struct Case {
        const char* what;
        const char* delay;
        bool kept;  // read from a recording's start
        std::vector<std::string> comes;
    };
    const Case cases[] = {
        {"600 ms each, read at the paste", "600", false, {"UTF8_STRING", "text/html"}},
        {"1 s each, read at the paste", "1000", false, {"UTF8_STRING"}},
        {"600 ms each, kept while recording", "600", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--delay", c.delay};
        args.insert(args.end(), offered.begin(), offered.end());
        auto owner = x_owner(args);
        ASSERT_NE(owner, nullptr);
        if (c.kept) {
            shell::keep_users_clipboard();
            ASSERT_TRUE(
                pump_until([&] { return asked_for(*owner, "application/x-form-11"); }, 60s));
        }
        auto r = read();
        ASSERT_TRUE(r);
        const auto got = as_map(*r);
        for (const auto& name : c.comes) EXPECT_TRUE(got.contains(name)) << name;
        if (got.contains("UTF8_STRING")) {
            EXPECT_EQ(got.at("UTF8_STRING"), "Fett");
        }
        if (c.kept) {
            EXPECT_TRUE(r->whole());
            EXPECT_EQ(got.size(), offered.size());
        } else {
            EXPECT_FALSE(r->unanswered.empty());
        }
        clear_clipboard_owner();
    }
}

// Without a usable list of targets the text is asked for directly.
TEST_F(ClipboardReader, AnOwnerWithoutAListOfTargetsKeepsItsText) {
    for (const char* mode : {"refused", "string"}) {
        SCOPED_TRACE(mode);
        auto owner = x_owner({"--targets", mode, "UTF8_STRING=Grüße",
                              "STRING=Gr\xfc\xdf"
                              "e"});
        ASSERT_NE(owner, nullptr);
        auto r = read();
        ASSERT_TRUE(r);
        const auto got = as_map(*r);
        EXPECT_EQ(got.at("UTF8_STRING"), "Grüße");
        EXPECT_EQ(got.at("STRING"),
                  "Gr\xfc\xdf"
                  "e");
        clear_clipboard_owner();
    }
}

// An owner that sends a form in pieces without end: the read stops at the bound of what is kept,
// the rest still comes, and memory stays within that bound.
TEST_F(ClipboardReader, AnEndlessTransferStopsAtTheSizeBound) {
    auto owner = x_owner({"--endless", "image/png", "UTF8_STRING=kept"});
    ASSERT_NE(owner, nullptr);
    const std::size_t before = peak_bytes();
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_EQ(as_map(*r), (std::map<std::string, std::string>{{"UTF8_STRING", "kept"}}));
    EXPECT_EQ(r->too_large, std::vector<std::string>{"image/png"});
    // The owner notices that nobody takes its pieces any more.
    ASSERT_TRUE(owner->wait_for_line("stopped after", 60s)) << owner->err();
    pump_for(100ms);
    EXPECT_LT(peak_bytes() - before, std::size_t{100} << 20);
    EXPECT_FALSE(owner->has_line("sent 64 MiB")) << owner->err();
}

// The user copies something else while the clipboard is kept (during the recording), before or
// after the first owner has been read: the newer copy is what is kept.
TEST_F(ClipboardReader, ACopyWhileKeepingIsReadAgain) {
    for (const bool mid_read : {true, false}) {
        SCOPED_TRACE(mid_read ? "while the first is being read" : "after the first was read");
        auto first = x_owner({"--delay", mid_read ? "400" : "0", "UTF8_STRING=older",
                              "text/html=<i>older</i>", "application/x-more=1"});
        ASSERT_NE(first, nullptr);
        shell::keep_users_clipboard();
        ASSERT_TRUE(pump_until(
            [&] { return asked_for(*first, mid_read ? "UTF8_STRING" : "application/x-more"); },
            30s));
        if (!mid_read) pump_for(200ms);
        auto second = gtk_owner({"--text", "newer"});
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(pump_until([&] { return asked_for(*second, "UTF8_STRING"); }, 30s));
        auto r = read();
        ASSERT_TRUE(r);
        const auto got = as_map(*r);
        EXPECT_EQ(got.at("UTF8_STRING"), "newer");
        EXPECT_FALSE(got.contains("text/html"));
        EXPECT_TRUE(r->whole());
        clear_clipboard_owner();
    }
}

// A form sent in pieces slowly but steadily, longer in all than an owner has for one form: an
// owner that is sending is answering, and the form comes whole.
TEST_F(ClipboardReader, AFormInSlowPiecesComesWholeWhileThePiecesCome) {
    TempDir dir;
    std::string png(1536 * 1024, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 7 + i / 251);
    const fs::path file = dir.path() / "image.png";
    std::ofstream(file, std::ios::binary) << png;
    // 24 pieces, 300 ms apart: over 7 s.
    auto owner = x_owner({"--piece-bytes", "65536", "--piece-every", "300", "UTF8_STRING=Bild",
                          "image/png=@" + file.string()});
    ASSERT_NE(owner, nullptr);
    shell::keep_users_clipboard();
    ASSERT_TRUE(pump_until(
        [&] { return owner->has_line("sent " + std::to_string(png.size()) + " bytes whole"); },
        60s))
        << owner->err();
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->whole()) << ::testing::PrintToString(r->unanswered);
    const auto got = as_map(*r);
    ASSERT_TRUE(got.contains("image/png"));
    EXPECT_TRUE(got.at("image/png") == png);
}

// An owner that offers more targets than are kept: the first of them are read, even from a list
// longer than is read of it, and whatever is left out is named, so the read is not whole.
TEST_F(ClipboardReader, TargetsBeyondThoseKeptAreNamedAsLeftOut) {
    struct Case {
        const char* more;
        std::vector<std::string> left_out_includes;
        std::size_t left_out;
    };
    const Case cases[] = {
        // 3 + 97: the 61 after the first three are kept, the other 36 named.
        {"97", {"application/x-more-61", "application/x-more-96"}, 36},
        // A list of 304 targets, longer than is read of it: what was read of it is named, and
        // that it went on.
        {"300", {"application/x-more-61", "application/x-more-251"}, 191 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.more) + " more targets");
        auto owner = x_owner(
            {"--more", c.more, "UTF8_STRING=Text", "text/html=<b>Text</b>", "image/png=png"});
        ASSERT_NE(owner, nullptr);
        shell::keep_users_clipboard();
        ASSERT_TRUE(pump_until([&] { return asked_for(*owner, "application/x-more-60"); }, 60s))
            << owner->err();
        auto r = read();
        ASSERT_TRUE(r);
        const auto got = as_map(*r);
        EXPECT_EQ(got.size(), 64u);
        EXPECT_EQ(got.at("text/html"), "<b>Text</b>");
        EXPECT_EQ(got.at("image/png"), "png");
        EXPECT_EQ(got.at("application/x-more-60"), "60");
        EXPECT_FALSE(r->whole());
        EXPECT_FALSE(r->owner_silent);
        EXPECT_EQ(r->left_out.size(), c.left_out);
        for (const auto& name : c.left_out_includes)
            EXPECT_NE(std::find(r->left_out.begin(), r->left_out.end(), name), r->left_out.end())
                << name;
        EXPECT_FALSE(asked_for(*owner, "application/x-more-61"));
        clear_clipboard_owner();
    }
}

// An owner that answers one form badly, into a property it never wrote, or beginning it in pieces
// that never come: that form is missing from a read that is not whole, and the forms after it,
// which the owner answers at once, are kept.
TEST_F(ClipboardReader, AFormAnsweredBadlyIsMissingAndTheFormsAfterItAreKept) {
    for (const char* how : {"--unset", "--stalled"}) {
        SCOPED_TRACE(how);
        auto owner = x_owner({how, "image/png", "UTF8_STRING=Text", "application/x-after=1"});
        ASSERT_NE(owner, nullptr);
        shell::keep_users_clipboard();
        ASSERT_TRUE(pump_until([&] { return asked_for(*owner, "application/x-after"); }, 60s))
            << owner->err();
        auto r = read();
        ASSERT_TRUE(r);
        EXPECT_EQ(as_map(*r), (std::map<std::string, std::string>{{"UTF8_STRING", "Text"},
                                                                  {"application/x-after", "1"}}));
        EXPECT_EQ(r->unanswered, std::vector<std::string>{"image/png"}) << owner->err();
        EXPECT_FALSE(r->whole());
        clear_clipboard_owner();
    }
}

// A program that answers each request after 0.7 s, with another program's requests (a clipboard
// manager reading the new copy) ahead of ours in its queue, ours answered 2.8 s after it was
// asked: it is answering, so it is not given up as silent, and everything comes.
TEST_F(ClipboardReader, AnOwnerAnsweringAnotherProgramFirstIsNotSilent) {
    auto owner = x_owner({"--delay", "700", "UTF8_STRING=Text", "text/html=<b>Text</b>"});
    ASSERT_NE(owner, nullptr);
    Display* manager = XOpenDisplay(nullptr);
    ASSERT_NE(manager, nullptr);
    const Window w = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(manager, "CLIPBOARD", False);
    for (const char* target : {"TARGETS", "UTF8_STRING", "text/html"})
        XConvertSelection(manager, clipboard, XInternAtom(manager, target, False),
                          XInternAtom(manager, "MANAGER_COPY", False), w, CurrentTime);
    XSync(manager, False);
    shell::keep_users_clipboard();
    // The manager's, then ours.
    ASSERT_TRUE(pump_until([&] { return owner->count_lines("asked for text/html") > 1; }, 60s))
        << owner->err();
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->whole()) << owner->err();
    EXPECT_EQ(as_map(*r), (std::map<std::string, std::string>{{"UTF8_STRING", "Text"},
                                                              {"text/html", "<b>Text</b>"}}));
    XCloseDisplay(manager);
}

// A file manager gives up its clipboard once a cut has been read: the read made a moment before
// is what is kept, since nobody took the clipboard after it.
TEST_F(ClipboardReader, AReadIsKeptWhenItsOwnerLeavesWithoutASuccessor) {
    auto owner = x_owner({"--give-up-after-read", "UTF8_STRING=/home/u/Bericht.odt",
                          "x-special/gnome-copied-files=cut\nfile:///home/u/Bericht.odt",
                          "text/uri-list=file:///home/u/Bericht.odt\r\n"});
    ASSERT_NE(owner, nullptr);
    shell::keep_users_clipboard();
    ASSERT_TRUE(pump_until([&] { return owner->has_line("gave up the clipboard"); }, 30s))
        << owner->err();
    ASSERT_TRUE(pump_until([] { return clipboard_owner() == 0; }, 10s));
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->whole());
    EXPECT_EQ(as_map(*r), (std::map<std::string, std::string>{
                              {"UTF8_STRING", "/home/u/Bericht.odt"},
                              {"x-special/gnome-copied-files", "cut\nfile:///home/u/Bericht.odt"},
                              {"text/uri-list", "file:///home/u/Bericht.odt\r\n"}}));
    // A new copy after it is read instead.
    shell::keep_users_clipboard();
    auto second = gtk_owner({"--text", "newer"});
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(pump_until([&] { return asked_for(*second, "UTF8_STRING"); }, 30s));
    r = read();
    ASSERT_TRUE(r);
    EXPECT_EQ(as_map(*r).at("UTF8_STRING"), "newer");
    EXPECT_FALSE(as_map(*r).contains("x-special/gnome-copied-files"));
}

}  // namespace
}  // namespace mx::test
