// Cost of the strict catalogue reader against a stock lenient parse of the same text, and of
// the whole load (read, check, build) that every model command pays since nothing is cached.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/models_config.h"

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
    state.counters["vs_lenient"] =
        std::chrono::duration<double>(strict).count() / std::chrono::duration<double>(lenient).count();
}
BENCHMARK(BM_StrictCatalogueRead);

void BM_LoadModelsConfig(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "murmelix-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", tmpl.c_str(), 1);
    (void)mx::load_models_config();  // writes the file once
    for (auto _ : state) benchmark::DoNotOptimize(mx::load_models_config());
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}
BENCHMARK(BM_LoadModelsConfig);

}  // namespace

BENCHMARK_MAIN();
