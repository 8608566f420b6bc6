// transcribe_samples against the bare whisper.cpp sequence it wraps (a fresh state, one full
// run with the same parameters, the segment texts read, the state freed), on the same
// context and samples, interleaved pair by pair so both see the same machine load. The figure
// is the median of the pairs' ratios (each pair's order alternates), which a load that comes
// and goes between pairs does not move the way it moves two separate medians.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <vector>

#include "asr/speech_model.h"
#include "bench_audio.h"
#include "bench_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using mx::bench::median;
using mx::bench::voiced;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process (whisper's worker threads included): steadier than the wall
// clock on a machine shared with other work.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int kPairs = 9;

struct Figures {
    double wrapper_s = 0, direct_s = 0, overhead_pct = 0, cpu_overhead_pct = 0, state_s = 0;
    double lowest_pct = 0, highest_pct = 0;  // of the pairs' wall-clock ratios
};
std::optional<Figures> g_figures;

void BM_TranscribeVsDirect(benchmark::State& state) {
    mx::quiet_whisper_log();
    static auto model = mx::load_speech_model(MURMELIX_WHISPER_TINY);
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    whisper_context* ctx = (*model)->context();
    const std::vector<float> samples = voiced(5.0);

    auto direct = [&] {
        whisper_state* ws = whisper_init_state(ctx);
        const whisper_full_params p = mx::transcription_params(nullptr);
        whisper_full_with_state(ctx, ws, p, samples.data(), static_cast<int>(samples.size()));
        const int n = whisper_full_n_segments_from_state(ws);
        for (int i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(ws, i));
        }
        whisper_free_state(ws);
    };
    auto wrapper = [&] {
        benchmark::DoNotOptimize(mx::transcribe_samples(**model, samples, std::nullopt));
    };

    std::vector<double> w, d, ratios, cpu_ratios;
    bool wrapper_first = true;
    for (auto _ : state) {
        double tw = 0, td = 0, cw = 0, cd = 0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = Clock::now();
            const double c0 = process_cpu_seconds();
            if ((k == 0) == wrapper_first) {
                wrapper();
                tw = seconds_since(t0);
                cw = process_cpu_seconds() - c0;
            } else {
                direct();
                td = seconds_since(t0);
                cd = process_cpu_seconds() - c0;
            }
        }
        wrapper_first = !wrapper_first;
        w.push_back(tw);
        d.push_back(td);
        ratios.push_back(tw / td);
        cpu_ratios.push_back(cw / cd);
        state.SetIterationTime(tw);
    }

    // What a fresh state costs on its own (part of both sides).
    std::vector<double> st;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        whisper_free_state(whisper_init_state(ctx));
        st.push_back(seconds_since(t0));
    }

    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    Figures f{median(w),
              median(d),
              (median(ratios) - 1.0) * 100.0,
              (median(cpu_ratios) - 1.0) * 100.0,
              median(st),
              (*lowest - 1.0) * 100.0,
              (*highest - 1.0) * 100.0};
    state.counters["wrapper_ms"] = f.wrapper_s * 1e3;
    state.counters["direct_ms"] = f.direct_s * 1e3;
    state.counters["overhead_pct"] = f.overhead_pct;
    state.counters["cpu_overhead_pct"] = f.cpu_overhead_pct;
    state.counters["new_state_ms"] = f.state_s * 1e3;
    g_figures = f;
}
BENCHMARK(BM_TranscribeVsDirect)
    ->Iterations(kPairs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        if (!g_figures) return;
        std::cout << fmt::format(
                         "transcribe_samples vs direct whisper_full_with_state (5 s, tiny "
                         "dimensions, {} interleaved pairs): {:.1f} ms vs {:.1f} ms, overhead "
                         "{:+.2f}% wall clock (median of the pair ratios; lowest {:+.2f}%, "
                         "highest {:+.2f}%), {:+.2f}% process CPU (target <= 5%); a fresh state "
                         "alone {:.1f} ms",
                         kPairs, g_figures->wrapper_s * 1e3, g_figures->direct_s * 1e3,
                         g_figures->overhead_pct, g_figures->lowest_pct, g_figures->highest_pct,
                         g_figures->cpu_overhead_pct, g_figures->state_s * 1e3)
                  << std::endl;
        mx::bench::report_text(
            "transcribe_samples vs direct, pair ratios lowest / highest",
            fmt::format("{:+.2f} / {:+.2f} %", g_figures->lowest_pct, g_figures->highest_pct));
        mx::bench::report(
            "transcribe_samples vs direct whisper_full_with_state, wall clock, median "
            "of the pair ratios",
            g_figures->overhead_pct, " %", mx::bench::at_most(5));
        mx::bench::report("transcribe_samples vs direct whisper_full_with_state, process CPU",
                          g_figures->cpu_overhead_pct, " %", mx::bench::at_most(5));
    });
}
