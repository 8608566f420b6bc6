// The program as a process: its windows right after start, and each way start-up ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "db/database.h"
#include "test_support.h"
#include "x11_windows.h"

// After the test's own headers: Xlib's macros clash with names in them.
#include <X11/Xlib.h>

namespace mx::test {
namespace {

struct Outcome {
    int exit_code = -1;
    std::string err;
    std::string dialog_title;  // of the failure dialog the program showed, "" for none
};

// What a window manager sends when the user closes a window.
void close_window(const std::string& id) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::stoul(id, nullptr, 0));
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
}

// Runs argv with `env` added, standard error collected, until it ends (or 60 s). A failure
// dialog is closed as the user would, once the message is on standard error.
Outcome run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ChildProcess child({.executable = argv[0],
                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                        .env = env});
    Outcome o;
    std::optional<int> code;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(code = child.wait_exit(std::chrono::milliseconds(100))) &&
           std::chrono::steady_clock::now() < deadline) {
        if (!o.dialog_title.empty()) continue;
        const std::string id = window_with_role(child.pid(), "start-up-failure");
        if (id.empty()) continue;
        o.dialog_title = run_command({"xprop", "-id", id, "-notype", "_NET_WM_NAME"}).output;
        close_window(id);
    }
    if (!code) {
        ADD_FAILURE() << "still running after 60 s:\n" << child.err();
        child.kill(SIGKILL);
        code = child.wait_exit(std::chrono::seconds(60));
    }
    o.exit_code = code.value_or(-1);
    o.err = child.err();
    return o;
}

constexpr const char* kDialogTitle = "_NET_WM_NAME = \"Murmelix\"\n";

std::string program() { return program_path().string(); }
std::string test_app() { return (binary_dir() / "tests" / "lib" / "murmelix_test_app").string(); }

// Each way start-up ends before the loop: exit code (-1: any but 0), the whole of standard
// error, and the same message in a dialog wherever there is a display.
TEST(Start, FatalStartUpMessages) {
    struct Case {
        bool test_build;
        std::string env;
        int exit_code;
        std::string err;
        bool dialog;
    };
    const Case cases[] = {
        {true, "MURMELIX_TEST_FAIL_CONTEXT=1", 101,
         "the generated application context failed during its creation\n", true},
        {true, "MURMELIX_TEST_FAIL_THREAD=1", -1,
         "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error "
         "11)\n",
         true},
        {true, "MURMELIX_TEST_FAIL_SETUP=no tray today", -1,
         "error while setting up the application: no tray today\n", true},
        {false, "DISPLAY=", -1, "cannot open the X11 display: is DISPLAY set?\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        TempHome home;
        auto o = run_to_end({c.test_build ? test_app() : program()}, {c.env, "WAYLAND_DISPLAY="});
        if (c.exit_code < 0)
            EXPECT_NE(o.exit_code, 0);
        else
            EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.dialog_title, c.dialog ? kDialogTitle : "");
    }
}

// The database cannot be opened: the message on standard error and on screen, the exit status
// as before.
TEST(Start, DatabaseFailuresEndTheProcessBeforeAnyWindow) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& home)> prepare;
        std::string err;
    };
    const Case cases[] = {
        {"the data folder is a plain file",
         [](const auto& home) { write_text(home / ".murmelix", "a plain file"); },
         "could not create ~/.murmelix directory: File exists (os error 17)\n"},
        {"a damaged database",
         [](const auto& home) {
             std::filesystem::create_directory(home / ".murmelix");
             write_text(home / ".murmelix" / "murmelix.db", std::string(4096, 'x'));
         },
         "could not enable WAL mode: file is not a database\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        c.prepare(home.path());
        auto o = run_to_end({program()}, {});
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.dialog_title, kDialogTitle);
    }
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The real program started at login on a fresh home: both windows exist, hidden, with their
// sizes and titles, and the database and the prompts are in place, owner-only.
TEST(Start, TheProgramStartsWithBothWindowsHidden) {
    TempHome home;
    ChildProcess child({.args = {"--autostart"}});
    std::vector<std::string> ids;
    wait_until(
        [&] {
            ids = windows_with_roles(child.pid(), {"settings", "recorder"});
            return ids.size() >= 2;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_EQ(ids.size(), 2u);
    // In creation order: settings first.
    EXPECT_NE(run_command({"xprop", "-id", ids[0], "WM_WINDOW_ROLE"}).output.find("settings"),
              std::string::npos);
    for (const auto& id : ids) {
        auto info = window_info(id);
        auto title = run_command({"xprop", "-id", id, "_NET_WM_NAME"}).output;
        EXPECT_NE(info.find("IsUnMapped"), std::string::npos) << info;
        if (title.find("\"Murmelix\"") != std::string::npos)
            EXPECT_NE(info.find("Width: 720\n  Height: 500"), std::string::npos) << info;
        else
            EXPECT_NE(info.find("Width: 300\n  Height: 80"), std::string::npos) << info;
    }
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".murmelix" / "murmelix.db"));
    // The last of the default prompts written at start.
    const std::filesystem::path prompts = home.path() / ".murmelix" / "prompts";
    EXPECT_TRUE(
        wait_until([&] { return std::filesystem::exists(prompts / "validate_translate.txt"); },
                   std::chrono::seconds(60)))
        << "no prompts written 60 s after the windows appeared";
    EXPECT_EQ(mode_of(prompts), 0700u);
    EXPECT_EQ(mode_of(prompts / "polish.txt"), 0600u);
    child.kill(SIGTERM);
    child.wait_exit(std::chrono::seconds(60));
}

// A data folder left open, with expired history and the leftovers of a crash: once the tray is
// up, the program has pruned, removed the pruned rows' recordings and the leftovers, and made
// everything private, while a kept row's recording stays.
TEST(Start, DataFolderUpkeepOnceStarted) {
    namespace fs = std::filesystem;
    TempHome home;
    const fs::path dir = home.path() / ".murmelix";
    const fs::path audio = dir / "audio";
    {
        auto db = try_init_database();
        ASSERT_TRUE(db) << db.error();
        auto conn = (*db)->conn.lock();
        ASSERT_TRUE(sqlite::execute_batch(
            **conn,
            "INSERT INTO history (raw_text, audio_path, created_at) VALUES "
            "('old', '10.opus', datetime('now', '-8 days')), ('new', '20.opus', datetime('now'));"
            "UPDATE settings SET value = '7days' WHERE key = 'history_retention';"));
    }
    fs::create_directories(audio);
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const char* name : {"10.opus", "20.opus", ".recording-Qx81zT"}) {
        write_text(audio / name, "OggS");
        ::chmod((audio / name).c_str(), 0644);
        fs::last_write_time(audio / name, earlier);
    }
    const fs::path cut_short = dir / "models.json.tmp-0123456789abcdef";
    write_text(cut_short, "{\"asr\":");
    fs::last_write_time(cut_short, earlier);
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "murmelix.db").c_str(), 0644);

    ChildProcess child({.args = {"--autostart"}});
    EXPECT_TRUE(child.wait_for_line(
        "[history] Pruned 1 expired rows (retention: 7days, audio files removed: 1)",
        std::chrono::seconds(60)))
        << child.err();
    EXPECT_TRUE(wait_until(
        [&] {
            return !fs::exists(audio / "10.opus") && !fs::exists(audio / ".recording-Qx81zT") &&
                   mode_of(audio / "20.opus") == 0600;
        },
        std::chrono::seconds(60)))
        << "the pruned recording, the cut-short one and the kept one's mode, after 60 s";
    EXPECT_TRUE(fs::exists(audio / "20.opus"));
    EXPECT_FALSE(fs::exists(cut_short));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "murmelix.db"), 0600u);
    child.kill(SIGTERM);
    child.wait_exit(std::chrono::seconds(60));
}

// A download killed part way leaves its partial file, gone once the program has started; the
// partial file of a download that another process runs (locked, as a download keeps it) stays.
TEST(Start, PartialFilesOfDownloadsThatNoLongerRunAreRemoved) {
    namespace fs = std::filesystem;
    TempHome home;
    const fs::path models = home.path() / ".murmelix" / "models";
    const fs::path killed = models / "whisper-large-v3-turbo" / "ggml-large-v3-turbo-q5_0.bin.part";
    const fs::path running = models / "gemma-4-e4b" / "gemma-4-E4B-it-Q4_K_M.gguf.part";
    for (const fs::path& p : {killed, running}) {
        fs::create_directories(p.parent_path());
        write_text(p, "part of a model");
    }
    const int lock = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    ChildProcess child({.args = {"--autostart"}});
    EXPECT_TRUE(child.wait_for_line("[setup] Dictate hotkey: ", std::chrono::seconds(60)))
        << child.err();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(read_text(running), "part of a model");
    ::close(lock);
    child.kill(SIGTERM);
    child.wait_exit(std::chrono::seconds(60));
}

// A second copy started beside the first (by hand, or by a clicked link) still starts, but names
// the running copy where it blamed "another program" for its shortcuts, in its log and in a
// notice on the screen; the first copy shows nothing.
TEST(Start, ASecondCopyNamesTheRunningOneInItsLogAndOnTheScreen) {
    using namespace std::chrono_literals;
    TempHome home;
    ChildProcess first({.args = {"--autostart"}});
    // Its shortcuts held, not only read: a second copy started before then takes them itself.
    ASSERT_TRUE(first.wait_for_line(
        "[hotkeys] Registered dictate=CmdOrCtrl+Shift+Space paste=Control+Shift+L", 60s))
        << first.err();
    ChildProcess second({.args = {"--autostart"}});
    const std::string running =
        "Murmelix is already running (process " + std::to_string(first.pid()) + ")";
    EXPECT_TRUE(second.wait_for_line("[setup] " + running + ": this copy starts beside it", 60s))
        << second.err();
    for (const char* shortcut : {"Control+Shift+Space", "Control+Shift+L"}) {
        const std::string refusal = std::string(
                                        "[setup] Failed to register hotkeys: AppError { "
                                        "message: \"") +
                                    shortcut + " is held by Murmelix, which is already running " +
                                    "(process " + std::to_string(first.pid()) + ")\" }";
        EXPECT_TRUE(second.wait_for_line(refusal, 60s)) << second.err();
    }
    std::vector<std::string> notice;
    EXPECT_TRUE(wait_until(
        [&] {
            notice = windows_with_roles(second.pid(), {"notice"});
            return !notice.empty() &&
                   window_info(notice[0]).find("IsViewable") != std::string::npos;
        },
        60s, 100ms))
        << "the second copy showed no notice within 60 s";
    EXPECT_FALSE(second.has_line("another program")) << second.err();
    EXPECT_TRUE(windows_with_roles(first.pid(), {"notice"}).empty());
    EXPECT_FALSE(first.has_line("already running")) << first.err();
    for (ChildProcess* child : {&second, &first}) {
        child->kill(SIGTERM);
        child->wait_exit(60s);
    }
}

}  // namespace

}  // namespace mx::test
