// Runs the registered benchmarks and keeps each one's real time, so a binary can print the
// ratios between them measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mx::bench {

class TimingReporter : public benchmark::ConsoleReporter {
  public:
    struct Times {
        double real = 0;
        double cpu = 0;
        std::map<std::string, double> counters;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, else its single run.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            Times t{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime(), {}};
            for (const auto& [key, counter] : r.counters) t.counters[key] = counter.value;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[name] = t;
            else if (r.run_type == Run::RT_Iteration)
                times_[name] = t;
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

  private:
    std::map<std::string, Times> times_;
    std::map<std::string, Times> medians_;
};

// benchmark's main, followed by `summary` with the times of this run.
inline int run_with_summary(int argc, char** argv,
                            const std::function<void(const TimingReporter&)>& summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.flush();
    summary(reporter);
    std::cout.flush();
    benchmark::Shutdown();
    return 0;
}

}  // namespace mx::bench
