// Baseline for the log writer: one formatted line against a plain std::string append.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/json.h"

static void BM_DumpJsonEvent(benchmark::State& state) {
    mx::ordered_json j = {{"text", "hello world"}, {"raw_text", "hello world"}, {"is_final", true}};
    for (auto _ : state) benchmark::DoNotOptimize(mx::dump_json(j));
}
BENCHMARK(BM_DumpJsonEvent);

static void BM_FormatLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fmt::format("[perf] {} took {}ms", "step", 12));
}
BENCHMARK(BM_FormatLine);

BENCHMARK_MAIN();
