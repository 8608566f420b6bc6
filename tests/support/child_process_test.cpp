// The helper that runs the program as a child, tried on the shell.
#include "child_process.h"

#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "test_support.h"
#include "web_process_fault.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

ChildProcess shell(const std::string& script, std::vector<std::string> env = {}) {
    return ChildProcess({.executable = "/bin/sh", .args = {"-c", script}, .env = std::move(env)});
}

TEST(ChildProcess, EndsWithItsCodeAndAllOfItsStandardErrorInLines) {
    TempHome home;
    ::setenv("MX_KEPT", "kept", 1);
    auto child = shell(
        "printf 'one\\ntw' >&2; printf 'o\\n' >&2; echo "
        "\"$HOME|$MX_KEPT|$MX_SET|${DISPLAY-unset}\" "
        ">&2; printf 'no newline' >&2; exit 3",
        {"MX_SET=set", "DISPLAY="});
    ASSERT_EQ(child.wait_exit(30s), 3);
    ::unsetenv("MX_KEPT");
    EXPECT_EQ(child.err_lines(),
              (std::vector<std::string>{"one", "two", home.path().string() + "|kept|set|"}));
    EXPECT_EQ(child.err().substr(child.err().size() - 10), "no newline");
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.wait_for_line("no newline", 30s)) << "only whole lines count";

    auto killed = shell("kill -TERM $$");
    EXPECT_EQ(killed.wait_exit(30s), 128 + SIGTERM);
}

TEST(ChildProcess, WaitsForALineThatComesLater) {
    TempDir d;
    const auto go = d.path() / "go";
    auto child = shell("echo ready >&2; while [ ! -e '" + go.string() +
                       "' ]; do sleep 0.01; done; echo '[x] after' >&2; exec sleep 60");
    ASSERT_TRUE(child.wait_for_line("ready", 30s)) << child.err();
    EXPECT_FALSE(child.has_line("after"));
    EXPECT_FALSE(child.wait_for_line("after", 100ms));
    write_text(go, "");
    EXPECT_TRUE(
        child.wait_for_line([](const std::string& l) { return l.rfind("[x] ", 0) == 0; }, 30s))
        << child.err();
    EXPECT_TRUE(child.running());
}

// A child of the child keeps standard error open: the end still comes, with what was written,
// and teardown does not wait for it.
TEST(ChildProcess, AGrandchildHoldingStandardErrorDoesNotHoldTheTestUp) {
    pid_t grandchild = -1;
    {
        auto child = shell("sleep 60 & echo $! >&2; echo gone >&2; exit 0");
        ASSERT_EQ(child.wait_exit(30s), 0);
        const auto lines = child.err_lines();
        ASSERT_EQ(lines.size(), 2u) << child.err();
        EXPECT_EQ(lines[1], "gone");
        grandchild = std::stoi(lines[0]);
    }
    ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, TeardownKillsARunningChild) {
    pid_t pid = -1;
    {
        auto child = shell("exec sleep 60");
        pid = child.pid();
        EXPECT_TRUE(child.running());
        EXPECT_EQ(child.wait_exit(50ms), std::nullopt);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// WebKitGTK's end of a process at a web process's start is named in the failure, whether it ended
// a program the test started or the test process itself.
constexpr const char* kWebKitsWords =
    "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary "
    "process crashed immediately. Investigate that instead!)";

TEST(ChildProcess, AProgramThatWebKitEndedAtAWebProcessStartIsNamedInTheFailure) {
    EXPECT_NONFATAL_FAILURE(
        {
            auto child = shell(std::string("echo '") + kWebKitsWords + "' >&2; kill -TRAP $$");
            EXPECT_EQ(child.wait_exit(30s), 128 + SIGTRAP);
        },
        "was ended by WebKitGTK at a web process's start");
    // Let go the moment it has ended, before the test asked whether it runs.
    EXPECT_NONFATAL_FAILURE(
        {
            auto child = shell(std::string("echo '") + kWebKitsWords + "' >&2; kill -TRAP $$");
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
        },
        "was ended by WebKitGTK at a web process's start");
}

TEST(ChildProcessDeathTest, ATestProcessThatWebKitEndsSaysWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            note_web_process_start_faults();
            g_log("WebKit", G_LOG_LEVEL_ERROR, "%s", kWebKitsWords);
        },
        "this test process was ended by WebKitGTK at a web process's start");
}

}  // namespace
}  // namespace mx::test
