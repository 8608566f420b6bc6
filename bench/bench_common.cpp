// An event's JSON text against the log writer's formatted line, the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_report.h"
#include "common/json.h"

// The payload has the fields of an asr:result event. It is built once outside the loop, so only
// the serialization is timed.
static void BM_DumpJsonEvent(benchmark::State& state) {
    mx::ordered_json j = {{"text", "hello world"}, {"raw_text", "hello world"}, {"is_final", true}};
    for (auto _ : state) benchmark::DoNotOptimize(mx::dump_json(j));
}
BENCHMARK(BM_DumpJsonEvent);

static void BM_FormatLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fmt::format("[perf] {} took {}ms", "step", 12));
}
BENCHMARK(BM_FormatLine);

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        const auto json = r.times("BM_DumpJsonEvent");
        const auto line = r.times("BM_FormatLine");
        // The CPU-time ratio is reported with an empty bound {}, as a figure without a target.
        if (json && line)
            mx::bench::report("dump_json of an asr:result payload vs one formatted log line (CPU)",
                              json->cpu / line->cpu, "x", {}, 1);
    });
}
