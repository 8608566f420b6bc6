// The capture path's per-block linear resampler (48 kHz -> 16 kHz) against libsoxr's
// high-quality resampler on the same stream: speed ratio, and the signal-to-noise ratio of
// each on two sine sweeps, so the quality cost of the linear method is visible.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <soxr.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "audio/audio.h"
#include "bench_report.h"

namespace {

// linear_stream passes 48000 and 16000 to resample_linear as literals while soxr_stream uses these
// constants, so a change of rate must be made in both places.
constexpr double kIn = 48000.0, kOut = 16000.0;
constexpr double kSeconds = 10.0;
constexpr std::size_t kBlock = 480;  // 10 ms, a typical capture callback

// A linear chirp: value() takes the sine of the integrated frequency, f0·t +
// (f1−f0)·t²/(2·seconds), so the instantaneous frequency is freq(t). For 100 → 7000 Hz over 4 s,
// freq(2) = 3550 Hz.
struct Sweep {
    double f0, f1, seconds;
    double freq(double t) const { return f0 + (f1 - f0) * t / seconds; }
    double value(double t) const {
        return 0.5 * std::sin(2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * seconds)));
    }
};

std::vector<float> render(const Sweep& s, double rate) {
    // The length truncates seconds·rate: 10 s at 48 kHz gives 480000 samples.
    std::vector<float> x(static_cast<std::size_t>(s.seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(s.value(double(i) / rate));
    return x;
}

std::vector<float> linear_stream(const std::vector<float>& in) {
    std::vector<float> out;
    // The output is about a third of the input (3:1 rate ratio), plus one block of slack.
    out.reserve(in.size() / 3 + kBlock);
    // Each call to resample_linear gets only its own block, as the capture callback would. The
    // last block may be shorter than kBlock: 480000 samples make 1000 full blocks of about 160
    // outputs each.
    for (std::size_t at = 0; at < in.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, in.size() - at);
        const auto block = mx::resample_linear({in.data() + at, n}, 48000, 16000);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

std::vector<float> soxr_stream(const std::vector<float>& in) {
    soxr_error_t error = nullptr;
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(kIn, kOut, 1, &error, nullptr, &q, nullptr);
    if (!s) return {};
    std::vector<float> out;
    out.reserve(in.size() / 3 + kBlock);
    // One output buffer of kBlock frames is reused for every call; a 480-frame input block yields
    // about 160 frames, so it has room.
    std::vector<float> buf(kBlock);
    auto drain = [&](const float* p, std::size_t n) {
        std::size_t odone = 0;
        soxr_process(s, p, n, nullptr, buf.data(), buf.size(), &odone);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(odone));
        return odone;
    };
    for (std::size_t at = 0; at < in.size(); at += kBlock)
        drain(in.data() + at, std::min(kBlock, in.size() - at));
    // A null input marks the end of the stream; soxr then hands over the samples its filter still
    // holds, and the loop keeps draining until a call yields nothing.
    while (drain(nullptr, 0) > 0) {
    }
    soxr_delete(s);
    return out;
}

// SNR in dB of a 16 kHz output against the ideal: the sweep where it is below 7 kHz, silence
// where it is above the 8 kHz Nyquist limit (that content must not fold back); the
// transition band in between is left out. The best shift within ±64 samples is used.
double snr_db(const Sweep& s, const std::vector<float>& y) {
    // The first and last 1600 output samples (100 ms at 16 kHz) are skipped. Trying each lag in
    // turn offsets the resampler's delay, and the highest ratio over the lags is kept.
    double best = -1e9;
    for (int lag = -64; lag <= 64; ++lag) {
        double sig = 0, noise = 0;
        for (std::size_t m = 1600; m + 1600 < y.size(); ++m) {
            const double t = double(m) / kOut;
            const double f = s.freq(t);
            if (f >= 7000.0 && f <= 8000.0) continue;
            const double want = f < 7000.0 ? s.value(t) : 0.0;
            const auto j = static_cast<std::ptrdiff_t>(m) + lag;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(y.size())) continue;
            const double d = double(y[static_cast<std::size_t>(j)]) - want;
            sig += want * want;
            noise += d * d;
        }
        if (noise == 0) return INFINITY;
        best = std::max(best, 10.0 * std::log10(sig / noise));
    }
    return best;
}

const std::vector<float>& speech_band_stream() {
    // Rendered once on first use and shared by both speed benchmarks, so rendering is not timed.
    static const std::vector<float> x = render({100.0, 7000.0, kSeconds}, kIn);
    return x;
}

void BM_ResampleLinear(benchmark::State& state) {
    const auto& in = speech_band_stream();
    for (auto _ : state) benchmark::DoNotOptimize(linear_stream(in));
    // Items are input frames, so the reported rate is input samples per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_ResampleLinear)->Unit(benchmark::kMillisecond);

void BM_ResampleSoxrHQ(benchmark::State& state) {
    const auto& in = speech_band_stream();
    for (auto _ : state) benchmark::DoNotOptimize(soxr_stream(in));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_ResampleSoxrHQ)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        // The names must match the benchmark function names, since TimingReporter keys its times
        // by them.
        const auto lin = r.times("BM_ResampleLinear");
        const auto sox = r.times("BM_ResampleSoxrHQ");
        if (lin && sox) {
            std::cout << fmt::format(
                "resample_linear vs soxr HQ, 48 kHz -> 16 kHz in {}-frame blocks: {:.1f}x faster "
                "by CPU time, {:.1f}x by real time (target >= 5x)\n",
                kBlock, sox->cpu / lin->cpu, sox->real / lin->real);
            mx::bench::report("resample_linear vs libsoxr HQ, 48->16 kHz, speed-up (CPU)",
                              sox->cpu / lin->cpu, "x", mx::bench::at_least(5), 1);
        }
        // The second sweep passes the 8 kHz limit after about 1.38 s ((8000 − 100) / 22900 · 4 s);
        // from then on the output is scored against silence, so folded-back content counts as
        // noise.
        for (const Sweep& s : {Sweep{100.0, 7000.0, 4.0}, Sweep{100.0, 23000.0, 4.0}}) {
            const auto in = render(s, kIn);
            const double lin_db = snr_db(s, linear_stream(in)), sox_db = snr_db(s, soxr_stream(in));
            std::cout << fmt::format(
                "SNR on a {:.0f} Hz - {:.0f} Hz sweep: linear {:.1f} dB, soxr HQ {:.1f} dB\n", s.f0,
                s.f1, lin_db, sox_db);
            mx::bench::report_text(
                fmt::format("SNR, {:.0f} Hz - {:.0f} Hz sweep: linear / soxr HQ", s.f0, s.f1),
                fmt::format("{:.1f} / {:.1f} dB", lin_db, sox_db));
        }
    });
}
