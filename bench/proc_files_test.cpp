// The benchmarks' readers of /proc, on a process that ends between a file's open and its read.
#include "proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "child_process.h"

namespace mx::bench {
namespace {

using namespace std::chrono_literals;

TEST(ProcFiles, AProcessThatEndsBetweenTheOpenAndTheReadReadsAsGone) {
    test::ChildProcess child({.executable = "/bin/sleep", .args = {"600"}});
    const std::string dir = "/proc/" + std::to_string(child.pid());
    const std::vector<std::string> files = {"stat", "status", "smaps_rollup", "schedstat",
                                            "task/" + std::to_string(child.pid()) + "/status"};
    ASSERT_TRUE(stat_fields(dir + "/stat").size() > 20);
    ASSERT_GT(proc_value(dir + "/smaps_rollup", "Pss").value_or(0), 0);
    EXPECT_TRUE(proc_value(dir + "/status", "voluntary_ctxt_switches"));
    EXPECT_FALSE(proc_value(dir + "/status", "voluntary_ctxt"));  // a whole name only
    const auto in_tree = descendants(::getpid());
    EXPECT_NE(std::find(in_tree.begin(), in_tree.end(), child.pid()), in_tree.end());

    std::vector<int> fds;
    for (const auto& f : files) fds.push_back(::open((dir + "/" + f).c_str(), O_RDONLY));
    std::ifstream stream(dir + "/smaps_rollup");
    ASSERT_TRUE(std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    ASSERT_TRUE(stream.is_open());
    child.kill(SIGKILL);
    ASSERT_TRUE(child.wait_exit(30s));  // reaped: nothing of it is left

    // What the readers met before: the stream's buffer throws from inside the read.
    EXPECT_THROW(std::string(std::istreambuf_iterator<char>(stream), {}), std::ios_base::failure);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        EXPECT_EQ(read_to_end(fds[i]), std::nullopt) << files[i];
        ::close(fds[i]);
    }
    for (const auto& f : files) EXPECT_EQ(read_proc(dir + "/" + f), std::nullopt) << f;
    EXPECT_TRUE(stat_fields(dir + "/stat").empty());
    EXPECT_EQ(proc_value(dir + "/smaps_rollup", "Pss"), std::nullopt);
    const auto after = descendants(::getpid());
    EXPECT_EQ(std::find(after.begin(), after.end(), child.pid()), after.end());
}

}  // namespace
}  // namespace mx::bench
