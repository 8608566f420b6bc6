// Cost of the strict catalogue reader against a stock lenient parse of the same text, and of
// the whole load (read, check, build) that every model command pays since nothing is cached.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_report.h"
#include "config/models_config.h"
#include "test_support.h"

namespace {

const std::string& catalogue_text() {
    static const std::string text = mx::serialize_models_config_pretty(mx::default_models_config());
    return text;
}

// Reports vs_lenient: the strict read's time over a stock parse of the same text, same run.
void BM_StrictCatalogueRead(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(mx::parse_models_config(catalogue_text()));
    auto strict = Clock::now() - t0;
    auto t1 = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
        benchmark::DoNotOptimize(mx::json::parse(catalogue_text()));
    auto lenient = Clock::now() - t1;
    state.counters["vs_lenient"] = std::chrono::duration<double>(strict).count() /
                                   std::chrono::duration<double>(lenient).count();
}
BENCHMARK(BM_StrictCatalogueRead);

void BM_LoadModelsConfig(benchmark::State& state) {
    mx::test::TempHome home;
    (void)mx::load_models_config();  // writes the file once
    for (auto _ : state) benchmark::DoNotOptimize(mx::load_models_config());
}
BENCHMARK(BM_LoadModelsConfig);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        if (const auto strict = r.times("BM_StrictCatalogueRead"))
            mx::bench::report("strict models.json read vs lenient JSON parse",
                              strict->counters.at("vs_lenient"), "x");
        if (const auto load = r.times("BM_LoadModelsConfig"))
            mx::bench::report("load_models_config (read, check, build), per call", load->cpu / 1e3,
                              " us", {}, 1);
    });
}
