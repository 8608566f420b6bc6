// The user's clipboard comes back whole around the real program's paste, under openbox: what
// another program copied (an image, html with its text, a list of files, or nothing at all) is
// offered again with every target after a paste-last, a file manager's cut too, which its owner
// gives up once it has been read; a program that holds the clipboard and
// has stopped answering holds up neither the paste nor the next dictation; the recorder page's
// web process ending during the wait still gives the clipboard back on time; and quitting
// (the tray's Quit, SIGTERM, SIGINT, SIGHUP) hands the user's clipboard to Xfce's settings
// daemon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "clipboard.h"
#include "clipboard_manager.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "tray_host.h"
#include "x11_windows.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kLastText = "Zuletzt diktiert: Grüße — naïve café";
const std::string kDictated = "Gerade diktiert: Grüße — naïve café, 你好";
const std::string kPageEnded = "[shell] The recorder page's web process ended";

const Chord kPasteLast{{"ctrl", "shift"}, "l"};
const Chord kDictate{{"ctrl", "shift"}, "space"};

// A program of the test's own that copied `offers` (and `text` in GTK's text forms, when set).
struct Copied {
    std::optional<std::string> text;
    std::map<std::string, std::string> offers;
    std::optional<std::chrono::milliseconds> answer_after = {};  // a busy program
};

std::unique_ptr<ChildProcess> copy_in_another_program(const Copied& c, const TempDir& dir) {
    std::vector<std::string> args;
    if (c.text) args.insert(args.end(), {"--text", *c.text});
    if (c.answer_after)
        args.insert(args.end(), {"--answer-after", std::to_string(c.answer_after->count())});
    int n = 0;
    for (const auto& [target, bytes] : c.offers) {
        const fs::path file = dir.path() / ("offer-" + std::to_string(n++));
        std::ofstream(file, std::ios::binary) << bytes;
        args.push_back(target + "=@" + file.string());
    }
    auto owner = std::make_unique<ChildProcess>(ChildOptions{
        .executable = binary_dir() / "tests" / "e2e" / "murmelix_clipboard_owner", .args = args});
    if (!owner->wait_for_line("owning the clipboard", 30s)) return nullptr;
    return owner;
}

// A small png, as an image viewer offers it.
std::string png_bytes() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 7, 5);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

class ClipboardKept : public OpenboxDesktopTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUpTestSuite());
        tray_ = new TrayHost;
        ASSERT_TRUE(tray_->owns_name());
    }
    static void TearDownTestSuite() {
        delete tray_;
        OpenboxDesktopTest::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenboxDesktopTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
    }

    // The program, once its tray icon is up and its recorder page pastes; the clipboard then
    // has no owner.
    void start() {
        const size_t icons = tray_->items().size();
        ASSERT_NO_FATAL_FAILURE(
            start_signed_in(service_, {kLastText, kDictated}, program_, recorder_));
        ASSERT_TRUE(pump_until([&] { return tray_->items().size() > icons; }, 30s))
            << program_->err();
        ASSERT_NO_FATAL_FAILURE(listening());
    }

    // The recorder page pastes again (after a start, or once it is loaded anew).
    void listening() {
        focused({});
        ASSERT_TRUE(paste_last_once_listening(*target_, kLastText)) << state_of();
        clear_clipboard_owner();
    }

    void TearDown() override {
        if (owner_) owner_->kill(SIGCONT);
    }

    TargetWindow& focused(TargetOptions options) {
        target_.reset();
        target_.emplace(options);
        EXPECT_TRUE(target_->focus());
        return *target_;
    }

    std::size_t lines(const std::string& needle) const { return program_->count_lines(needle); }

    // The user's copy, made in another program; `contents` is what the clipboard offers then.
    void copied(const Copied& c, std::map<std::string, std::string>& contents) {
        owner_ = copy_in_another_program(c, dir_);
        ASSERT_NE(owner_, nullptr) << "the copying program did not take the clipboard";
        ASSERT_TRUE(pump_until([&] { return !(contents = clipboard_contents()).empty(); }, 10s));
    }

    // Whether the clipboard offers `contents` by `timeout`; what it offers is in the message.
    ::testing::AssertionResult clipboard_comes_back(
        const std::map<std::string, std::string>& contents, std::chrono::milliseconds timeout) {
        std::map<std::string, std::string> now;
        if (pump_until([&] { return (now = clipboard_contents()) == contents; }, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the clipboard offers " << ::testing::PrintToString(now) << "\n"
               << state_of();
    }

    std::string state_of() {
        const auto status = program_->wait_status();
        const std::string ended =
            status ? "the program ended (status " + std::to_string(*status) + "), " : "";
        return ended + "overlay " + std::string(window_viewable(recorder_) ? "shown" : "hidden") +
               ", entry \"" + (target_ ? target_->text() : "") + "\"\n--- program log ---\n" +
               program_->err();
    }

    // A paste-last into a new entry that asks at once.
    void paste_last() {
        TargetWindow& entry = focused({});
        ASSERT_TRUE(press(kPasteLast));
        EXPECT_TRUE(pump_until([&] { return entry.text() == kLastText; }, 150s)) << state_of();
    }

    static inline TrayHost* tray_ = nullptr;
    TempHome home_;
    TempDir dir_;
    StandIn service_;
    std::optional<ChildProcess> program_;
    std::optional<TargetWindow> target_;
    std::unique_ptr<ChildProcess> owner_;
    std::string recorder_;
};

// Whatever another program offers comes back with every target and its bytes, once the paste
// has delivered; a clipboard that had no owner has none afterwards.
TEST_F(ClipboardKept, EveryTargetTheOwnerOfferedComesBackAfterThePaste) {
    struct Case {
        const char* what;
        std::optional<Copied> copy;
    };
    const Case cases[] = {
        {"an image", Copied{std::nullopt, {{"image/png", png_bytes()}}}},
        {"html with its text",
         Copied{"Fett und kursiv", {{"text/html", "<b>Fett</b> und <i>kursiv</i>"}}}},
        {"a list of files",
         Copied{"/home/u/Bericht.odt",
                {{"text/uri-list", "file:///home/u/Bericht.odt\r\n"},
                 {"x-special/gnome-copied-files", "copy\nfile:///home/u/Bericht.odt"}}}},
        {"nothing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> before;
        if (c.copy) {
            ASSERT_NO_FATAL_FAILURE(copied(*c.copy, before));
        }
        ASSERT_NO_FATAL_FAILURE(paste_last());
        if (!c.copy) {
            EXPECT_TRUE(pump_until([&] { return clipboard_owner() == 0; }, 10s)) << state_of();
            continue;
        }
        EXPECT_TRUE(owner_->wait_for_line("lost the clipboard", 10s));
        EXPECT_TRUE(clipboard_comes_back(before, 10s));
        // The program offers it as long as it holds it: the copying program has ended.
        owner_.reset();
        EXPECT_EQ(clipboard_contents(), before) << state_of();
        clear_clipboard_owner();
    }
    EXPECT_FALSE(program_->has_line("[paste] The clipboard's owner did not answer")) << state_of();
}

// A file manager gives up its clipboard once a cut has been read, by the program too: the cut read
// a moment before comes back after the paste, so the files can still be pasted.
TEST_F(ClipboardKept, ACutWhoseOwnerGivesItUpOnceReadComesBackAfterThePaste) {
    const std::map<std::string, std::string> cut{
        {"UTF8_STRING", "/home/u/Bericht.odt"},
        {"x-special/gnome-copied-files", "cut\nfile:///home/u/Bericht.odt"},
        {"text/uri-list", "file:///home/u/Bericht.odt\r\n"}};
    std::vector<std::string> args{"--give-up-after-read"};
    for (const auto& [target, bytes] : cut) args.push_back(target + "=" + bytes);
    owner_ = std::make_unique<ChildProcess>(ChildOptions{
        .executable = binary_dir() / "tests" / "shell" / "murmelix_selection_owner", .args = args});
    ASSERT_TRUE(owner_->wait_for_line("owning the clipboard", 30s)) << owner_->err();
    ASSERT_NO_FATAL_FAILURE(paste_last());
    EXPECT_TRUE(owner_->has_line("gave up the clipboard")) << owner_->err();
    EXPECT_TRUE(clipboard_comes_back(cut, 10s));
    EXPECT_EQ(lines("[paste] The clipboard's owner did not"), 0u) << state_of();
    clear_clipboard_owner();
}

// A program that holds the clipboard has stopped answering: the paste goes ahead after a short
// wait, the dictation after it is not held up, the log names what could not be kept, and nothing
// empty is written in its place.
TEST_F(ClipboardKept, AnOwnerThatStopsAnsweringHoldsUpNeitherThePasteNorTheNextDictation) {
    std::map<std::string, std::string> copy;
    ASSERT_NO_FATAL_FAILURE(copied({"Fett", {{"text/html", "<b>Fett</b>"}}}, copy));
    owner_->kill(SIGSTOP);
    TargetWindow& entry = focused({});
    const auto pressed = Clock::now();
    ASSERT_TRUE(press(kPasteLast));
    ASSERT_TRUE(pump_until([&] { return entry.text() == kLastText; }, 150s)) << state_of();
    EXPECT_LT(Clock::now() - pressed, 15s) << state_of();
    // The next dictation, stopped at once: its text follows.
    const std::string speech = say(dir_, "noch ein satz");
    wait_mic_idle();
    ASSERT_TRUE(press(kDictate));
    ASSERT_TRUE(pump_until([&] { return capturing(program_->pid()); }, 30s)) << state_of();
    speak(speech);
    wait_mic_idle();
    const auto stopped = Clock::now();
    ASSERT_TRUE(press(kDictate));
    ASSERT_TRUE(pump_until([&] { return entry.text() == kLastText + kDictated; }, 150s))
        << state_of();
    EXPECT_LT(Clock::now() - stopped, 15s) << state_of();
    EXPECT_TRUE(program_->wait_for_line("[paste] The clipboard's owner did not answer", 10s))
        << state_of();
    // Nothing of it could be kept, so nothing stands in its place: no owner.
    EXPECT_TRUE(pump_until([&] { return clipboard_owner() == 0; }, 10s)) << state_of();
    EXPECT_TRUE(program_->running()) << state_of();
}

// The user copies again while the clipboard is read for a paste-last, from a program that answers
// after 0.4 s: that newer copy is what comes back, and the text is still pasted.
TEST_F(ClipboardKept, ACopyMadeWhileTheClipboardIsReadIsWhatComesBack) {
    std::map<std::string, std::string> older, newer;
    ASSERT_NO_FATAL_FAILURE(copied({std::nullopt, {{"text/html", "<i>older</i>"}}, 400ms}, older));
    TargetWindow& entry = focused({});
    const std::size_t asked = owner_->count_lines("asked for text/html");
    ASSERT_TRUE(press(kPasteLast));
    ASSERT_TRUE(pump_until([&] { return owner_->count_lines("asked for text/html") > asked; }, 30s))
        << state_of();
    gtk_clipboard_set_text(clipboard(), "the newer copy", -1);
    newer = clipboard_contents();
    EXPECT_TRUE(pump_until([&] { return entry.text() == kLastText; }, 30s)) << state_of();
    EXPECT_TRUE(clipboard_comes_back(newer, 15s));
    EXPECT_EQ(lines("[paste] The clipboard could not be taken over"), 0u) << state_of();
}

}  // namespace
}  // namespace mx::test

namespace mx::test {
namespace {

// The newest web process the program started: the recorder page's, whose window comes after the
// settings window's, and whose page is the one loaded anew after its process ended.
pid_t newest_web_process(pid_t program) {
    const std::vector<pid_t> all = web_processes_of(program);
    return all.empty() ? 0 : all.back();
}

// The recorder page's web process ends a second after Ctrl+V, while the program waits for the
// entry to ask for the text: the entry that asks later still gets it, and the user's clipboard
// comes back once the wait is over.
TEST_F(ClipboardKept, TheUsersClipboardComesBackWhenTheRecorderPageEndsDuringTheWait) {
    const std::optional<std::chrono::milliseconds> asks[] = {2700ms, std::nullopt};
    for (auto ask : asks) {
        SCOPED_TRACE(ask ? "the entry asks after 2.7 s" : "the entry never asks");
        std::map<std::string, std::string> before;
        ASSERT_NO_FATAL_FAILURE(copied({"the user's own", {{"text/html", "<i>own</i>"}}}, before));
        TargetOptions options;
        options.paste_delay = ask;
        TargetWindow& entry = focused(options);
        const std::size_t ends = lines(kPageEnded);
        const auto ended = [&] { return lines(kPageEnded) > ends; };
        ASSERT_TRUE(press(kPasteLast));
        ASSERT_TRUE(pump_until([&] { return entry.pastes_asked() == 1; }, 30s)) << state_of();
        pump_for(1s);
        const pid_t page = newest_web_process(program_->pid());
        ASSERT_NE(page, 0) << "no web process of the program's";
        ASSERT_EQ(::kill(page, SIGKILL), 0);
        ASSERT_TRUE(pump_until(ended, 20s)) << "the recorder page's process did not end (another "
                                               "page's did?)\n"
                                            << state_of();
        if (ask) {
            EXPECT_TRUE(pump_until([&] { return entry.text() == kLastText; }, 20s)) << state_of();
        }
        // The wait ends at its bound at the latest.
        EXPECT_TRUE(clipboard_comes_back(before, 15s));
        // The page loaded anew pastes, and the next page's end is told anew.
        owner_.reset();
        ASSERT_NO_FATAL_FAILURE(listening());
    }
}

// Quitting hands the user's clipboard to Xfce's settings daemon, as the program that copied it
// would have when it ended: with the tray's Quit, SIGTERM, SIGINT or SIGHUP after a paste-last,
// and with SIGTERM while the paste still waits, when the clipboard holds the dictation's own
// text, which is never handed over.
TEST_F(ClipboardKept, QuittingHandsTheUsersClipboardToTheClipboardManager) {
    ClipboardManager manager(ManagerKind::xfsettingsd);
    ASSERT_TRUE(manager.started()) << "xfsettingsd did not start as the clipboard manager";
    enum class Quit { tray, terminated, interrupted, hung_up, terminated_during_the_wait };
    for (Quit quit : {Quit::tray, Quit::terminated, Quit::interrupted, Quit::hung_up,
                      Quit::terminated_during_the_wait}) {
        SCOPED_TRACE(quit == Quit::tray          ? "the tray's Quit"
                     : quit == Quit::terminated  ? "SIGTERM"
                     : quit == Quit::interrupted ? "SIGINT (Ctrl+C in a terminal)"
                     : quit == Quit::hung_up     ? "SIGHUP (the terminal closed)"
                                                 : "SIGTERM during the wait");
        if (!program_->running()) {
            ASSERT_NO_FATAL_FAILURE(start());
        }
        std::map<std::string, std::string> before;
        ASSERT_NO_FATAL_FAILURE(copied({"the user's own text", {}}, before));
        TargetOptions options;
        if (quit == Quit::terminated_during_the_wait) options.paste_delay = std::nullopt;
        TargetWindow& entry = focused(options);
        ASSERT_TRUE(press(kPasteLast));
        if (quit == Quit::terminated_during_the_wait) {
            ASSERT_TRUE(pump_until([&] { return entry.pastes_asked() == 1; }, 30s)) << state_of();
        } else {
            ASSERT_TRUE(pump_until([&] { return entry.text() == kLastText; }, 30s)) << state_of();
            ASSERT_TRUE(clipboard_comes_back(before, 10s));
        }
        // The copying program has ended meanwhile: only the program holds the user's clipboard.
        owner_.reset();
        if (quit == Quit::tray) {
            const auto labels = tray_->menu_labels();
            ASSERT_FALSE(labels.empty());
            std::string error;
            ASSERT_TRUE(tray_->click(labels.back(), &error)) << error;
        } else {
            program_->kill(quit == Quit::interrupted ? SIGINT
                           : quit == Quit::hung_up   ? SIGHUP
                                                     : SIGTERM);
        }
        ASSERT_TRUE(program_->wait_exit(20s).has_value()) << state_of();
        EXPECT_EQ(program_->wait_exit(0s), 0) << state_of();
        EXPECT_TRUE(program_->has_line("[paste] The clipboard manager stored the user's clipboard"))
            << state_of();
        EXPECT_TRUE(clipboard_comes_back(before, 10s));
        clear_clipboard_owner();
    }
    EXPECT_TRUE(manager.running());
}

}  // namespace
}  // namespace mx::test
