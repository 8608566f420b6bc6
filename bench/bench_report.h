// Runs the registered benchmarks and keeps each one's times and counters, so a binary can print
// the comparisons measured in the same run; and hands each comparison to scripts/bench as one
// row of its table.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace mx::bench {

// A wait's limit as failures name it: "120 s".
inline std::string waited(std::chrono::milliseconds limit) {
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

class TimingReporter : public benchmark::ConsoleReporter {
  public:
    // Debian's build of the library is optimised but made without NDEBUG, which is all that its
    // "built as DEBUG" warning looks at: its own consistency checks run, a few per batch of
    // iterations and never inside the timed loop, which is inlined here from its header.
    bool ReportContext(const Context& context) override {
        const bool ok = ConsoleReporter::ReportContext(context);
        GetOutputStream()
            << "(that warning: the library is optimised, only made without NDEBUG; its "
               "checks run outside the timed loops)\n";
        return ok;
    }

    struct Times {
        double real = 0;
        double cpu = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, else its single run.
        for (const auto& r : runs) {
            if (r.error_occurred) {
                errors_.push_back(r.benchmark_name() + ": " + r.error_message);
                continue;
            }
            Times t{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), {}};
            for (const auto& [key, counter] : r.counters) t.counters[key] = counter.value;
            // Under the function's name and under the full one (with its arguments).
            for (const std::string& name : {r.run_name.function_name, r.run_name.str()}) {
                if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                    medians_[name] = t;
                else if (r.run_type == Run::RT_Iteration)
                    times_[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Per iteration, in the benchmark's own time unit, and the user counters; none when it did
    // not run. On a shared machine the CPU time is the steadier of the two.
    std::optional<Times> times(const std::string& name) const {
        if (auto m = medians_.find(name); m != medians_.end()) return m->second;
        if (auto it = times_.find(name); it != times_.end()) return it->second;
        return std::nullopt;
    }
    // "<benchmark>: <message>" of each run that ended with an error.
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    std::map<std::string, Times> times_;
    std::map<std::string, Times> medians_;
    std::vector<std::string> errors_;
};

// The least, middle and greatest of a set of measured values (all 0 for none).
struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// What a comparison is held against.
struct Target {
    enum class Bound { at_least, at_most, below } bound;
    double value;

    bool met(double x) const {
        switch (bound) {
            case Bound::at_least:
                return x >= value;
            case Bound::at_most:
                return x <= value;
            case Bound::below:
                return x < value;
        }
        return false;
    }
};
inline Target at_least(double v) { return {Target::Bound::at_least, v}; }
inline Target at_most(double v) { return {Target::Bound::at_most, v}; }
inline Target below(double v) { return {Target::Bound::below, v}; }

namespace detail {
inline std::string cell(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// scripts/bench names a file in MURMELIX_BENCH_RATIOS and reads one row a line:
// comparison, measured, target, verdict, separated by tabs. Run by hand, nothing is written.
inline void write_row(std::string_view comparison, std::string_view measured,
                      std::string_view target, std::string_view verdict) {
    const char* path = std::getenv("MURMELIX_BENCH_RATIOS");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    out << cell(comparison) << '\t' << cell(measured) << '\t' << cell(target) << '\t'
        << cell(verdict) << '\n';
    if (!out) std::cerr << "cannot write the comparison to " << path << '\n';
}
}  // namespace detail

// A figure shown beside the table, in the binary's own output: what explains a row.
inline void report_text(std::string_view what, std::string_view measured) {
    std::cout << what << ": " << measured << std::endl;
}

// One comparison: the measured figure with its unit ("x", " %", " ms") and its verdict against
// the target, as a row of the table. Every row can fail: without a target the figure is only
// shown, as report_text does.
inline void report(std::string_view comparison, double measured, std::string_view unit,
                   std::optional<Target> target = std::nullopt, int decimals = 2) {
    const std::string shown = fmt::format("{:.{}f}{}", measured, decimals, unit);
    if (!target) {
        report_text(comparison, shown);
        return;
    }
    const char* op = target->bound == Target::Bound::at_least  ? ">= "
                     : target->bound == Target::Bound::at_most ? "<= "
                                                               : "< ";
    // A figure that could not be measured (a division by zero time) never passes.
    const bool ok = std::isfinite(measured) && target->met(measured);
    detail::write_row(comparison, shown, op + fmt::format("{:g}{}", target->value, unit),
                      ok ? "pass" : "MISS");
}

// A benchmark that could not measure at all.
inline void report_failure(std::string_view what) { detail::write_row(what, "-", "-", "FAILED"); }

// For a benchmark with a main of its own, named `name`: whether the options meant for the
// others let it run. It reads only --benchmark_filter (the last one given), as benchmark's main
// does: a regular expression searched in the name, "-" in front for the names it does not
// match, "" or "all" for every one. One that may not run says so; it then runs nothing and
// reports no row, so a filter runs only what it names.
inline bool filter_runs(int argc, char** argv, std::string_view name) {
    constexpr std::string_view kFilter = "--benchmark_filter=";
    std::optional<std::string> filter;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kFilter.size()) == kFilter) filter = arg.substr(kFilter.size());
    }
    if (!filter || filter->empty() || *filter == "all") return true;
    const bool negative = filter->front() == '-';
    const std::regex pattern(negative ? filter->substr(1) : *filter, std::regex::extended);
    const bool runs = std::regex_search(name.begin(), name.end(), pattern) != negative;
    if (!runs) std::cout << name << ": no benchmark matches the filter" << std::endl;
    return runs;
}

// benchmark's main, followed by `summary` with the times of this run. A benchmark that ended
// with an error is reported as a failure and makes the exit status 1.
inline int run_with_summary(int argc, char** argv,
                            const std::function<void(const TimingReporter&)>& summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.flush();
    summary(reporter);
    for (const auto& e : reporter.errors()) report_failure(e);
    std::cout.flush();
    benchmark::Shutdown();
    return reporter.errors().empty() ? 0 : 1;
}

}  // namespace mx::bench
