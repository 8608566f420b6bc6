// A benchmark filter runs only what it names: the benchmarks with a main of their own read it
// as benchmark's main does, and one that it leaves out runs nothing and reports no row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.h"
#include "test_support.h"

namespace mx::bench {
namespace {

using namespace std::chrono_literals;

bool runs(std::vector<std::string> args) {
    args.insert(args.begin(), "bench");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return filter_runs(static_cast<int>(argv.size()), argv.data(), "history_tab_webkit");
}

TEST(BenchFilter, ReadAsBenchmarksMainReadsIt) {
    EXPECT_TRUE(runs({}));
    EXPECT_TRUE(runs({"--benchmark_min_time=0.2"}));
    EXPECT_TRUE(runs({"--benchmark_filter="}));
    EXPECT_TRUE(runs({"--benchmark_filter=all"}));
    EXPECT_TRUE(runs({"--benchmark_filter=history"}));
    EXPECT_TRUE(runs({"--benchmark_filter=^history_tab|Resample"}));
    EXPECT_TRUE(runs({"--benchmark_filter=-Resample"}));
    EXPECT_FALSE(runs({"--benchmark_filter=Resample"}));
    EXPECT_FALSE(runs({"--benchmark_filter=-webkit"}));
    EXPECT_FALSE(runs({"--benchmark_filter=history", "--benchmark_filter=Resample"}));
}

// The binaries themselves: a filter that names none of their benchmarks ends them at once,
// before they start a shell, a service or a model, with no row for scripts/bench's table.
TEST(BenchFilter, ABenchmarkTheFilterLeavesOutRunsNothing) {
    test::TempHome home;
    const std::filesystem::path rows = home.path() / "rows.tsv";
    ::setenv("MURMELIX_BENCH_RATIOS", rows.c_str(), 1);
    for (const char* binary : {MURMELIX_BENCH_LANES, MURMELIX_BENCH_HISTORY_WEBKIT}) {
        SCOPED_TRACE(binary);
        // Run whole, either takes minutes: the deadline says it did.
        const test::CommandResult r = test::run_command(
            {"timeout", "120", binary, "--benchmark_min_time=0.2", "--benchmark_filter=Resample"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find(": no benchmark matches the filter"), std::string::npos)
            << r.output;
        EXPECT_FALSE(std::filesystem::exists(rows)) << test::read_text(rows);
    }
    ::unsetenv("MURMELIX_BENCH_RATIOS");
}

}  // namespace
}  // namespace mx::bench
