// Costs that every local polish pays: the validator after each answer (linear in the texts),
// a prompt read from its file at each use (nothing is cached), and llama.cpp generation on a
// generated model (tokens per second with the polish step's context and sampler).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench_report.h"
#include "config/models_config.h"
#include "fixtures.h"
#include "model_manager/model_manager.h"
#include "polish/llm.h"
#include "polish/prompts.h"
#include "polish/validator.h"
#include "test_support.h"

namespace {

// A dictation-like mix of Latin and Chinese text with `n` code points.
std::string mixed_text(std::size_t n, unsigned seed) {
    static const char* const words[] = {"the ",         "meeting ",     "\xE4\xBC\x9A\xE8\xAE\xAE",
                                        "moved ",       "\xE5\x88\xB0", "Thursday, ",
                                        "\xE5\x90\x97", "ok. "};
    std::string out;
    std::size_t points = 0;
    for (unsigned i = seed; points < n; ++i) {
        const std::string w = words[(i * 2654435761u >> 7) % 8];
        for (std::size_t k = 0; k < w.size() && points < n;) {
            const auto b = static_cast<unsigned char>(w[k]);
            const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
            out.append(w, k, len);
            k += len;
            ++points;
        }
    }
    return out;
}

void BM_ValidatePolishOutput(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string input = mixed_text(n, 1);
    const std::string output = mixed_text(n, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(mx::validate_polish_output(input, output, "general", false));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(input.size() + output.size()));
}
BENCHMARK(BM_ValidatePolishOutput)->RangeMultiplier(4)->Range(64, 65536)->Complexity(benchmark::oN);

void BM_LoadPrompt(benchmark::State& state) {
    mx::test::TempHome home;
    mx::ensure_default_prompts();
    for (auto _ : state) benchmark::DoNotOptimize(mx::load_prompt("polish.txt"));
}
BENCHMARK(BM_LoadPrompt);

// Tokens per second of one generation of `range(0)` tokens (prompt evaluation included).
void BM_GenerateTokens(benchmark::State& state) {
    mx::test::TempHome home;
    const mx::PolishModelConfig config = [] {
        mx::PolishModelConfig c = mx::load_models_config().polish;
        c.stop_tokens.clear();  // run to the token limit
        return c;
    }();
    auto path = mx::model_path(config.model_id, config.model_file);
    if (!path) {
        state.SkipWithError(path.error().c_str());
        return;
    }
    mx::fs::create_directories(path->parent_path());
    mx::fs::copy_file(mx::test::fixture_path(mx::test::kGgufStop), *path);
    mx::PolishState polish;
    if (auto r = mx::load_polish_model(polish); !r) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    const mx::LlmModelHandle model = *polish.llm_model.lock().value();
    const mx::LlmBackendHandle backend = *polish.llm_backend.lock().value();
    mx::GenerateParams params = mx::generate_default_params();
    params.system_prompt = mx::load_prompt("punctuation.txt");
    params.user_text = "hello world this is a test";
    params.config = config;
    params.max_tokens = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto r = mx::generate_with_llm(model, backend, params);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["tokens_per_s"] = benchmark::Counter(
        double(state.iterations()) * double(params.max_tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateTokens)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        const auto small = r.times("BM_ValidatePolishOutput/64");
        const auto large = r.times("BM_ValidatePolishOutput/65536");
        if (large)
            mx::bench::report("validate_polish_output per code point, 65536 code points",
                              large->cpu / 65536.0, " ns", {}, 1);
        // About 1 when the cost is linear in the texts; a cost that grows with the square of
        // the length would make it hundreds.
        if (small && large)
            mx::bench::report("validator cost per code point, 65536 vs 64 code points",
                              (large->cpu / 65536.0) / (small->cpu / 64.0), "x",
                              mx::bench::at_most(2));
        if (const auto prompt = r.times("BM_LoadPrompt"))
            mx::bench::report("load_prompt from its file, per call", prompt->cpu / 1e3, " us", {},
                              1);
        for (const char* n : {"16", "128"})
            if (const auto g = r.times(std::string("BM_GenerateTokens/") + n))
                mx::bench::report(fmt::format("generation on the fixture model, {} tokens", n),
                                  g->counters.at("tokens_per_s"), " tokens/s", {}, 1);
    });
}
