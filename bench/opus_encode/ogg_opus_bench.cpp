// encode_ogg_opus against a bare libopus loop over the same samples (same encoder settings,
// packets copied out at their length): the cost of the Ogg layer in time and in bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opus/opus.h>
#include <time.h>

#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include "bench_report.h"
#include "opus_encode/ogg_opus.h"
#include "opus_encode/ogg_writer.h"

namespace {

constexpr int kFrame = 320;

constexpr double kSeconds = 5.0;

// Speech-like sound: a voiced tone with harmonics, a syllable-rate envelope, and
// a little noise.
const std::vector<std::int16_t>& speechlike() {
    static const std::vector<std::int16_t> s = [] {
        std::vector<std::int16_t> v(static_cast<std::size_t>(16000 * kSeconds));
        std::mt19937 rng(3);
        std::normal_distribution<double> noise(0.0, 0.02);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double t = double(i) / 16000.0;
            const double f0 = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
            double x = 0;
            for (int h = 1; h <= 8; ++h) x += std::sin(2 * M_PI * f0 * h * t) / h;
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
            v[i] = static_cast<std::int16_t>(std::clamp(0.25 * env * x + noise(rng), -1.0, 1.0) *
                                             32767.0);
        }
        return v;
    }();
    return s;
}

// The packets alone, as a caller without a container would keep them.
std::vector<mx::Bytes> bare_opus(const std::vector<std::int16_t>& pcm) {
    int code = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &code);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(16000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    std::vector<mx::Bytes> packets;
    packets.reserve(pcm.size() / kFrame + 1);
    std::vector<std::uint8_t> buf(4000);
    for (std::size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
        const int k = opus_encode(enc, pcm.data() + at, kFrame, buf.data(), 4000);
        if (k < 0) break;
        packets.emplace_back(buf.begin(), buf.begin() + k);
    }
    opus_encoder_destroy(enc);
    return packets;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Repeated, medians compared: one encode is long enough that a single run is at the mercy
// of the machine's other load.
void repeated(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
}

// Both encodes in every iteration, in alternating order, each timed on this thread's CPU
// clock: load from other processes then falls on both alike.
void BM_OggVsBareOpus(benchmark::State& state) {
    const auto& pcm = speechlike();
    double ogg_ms = 0, bare_ms = 0;
    bool ogg_first = true;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            const bool ogg = (half == 0) == ogg_first;
            const double t0 = thread_cpu_ms();
            if (ogg)
                benchmark::DoNotOptimize(mx::encode_ogg_opus(pcm, 16000));
            else
                benchmark::DoNotOptimize(bare_opus(pcm));
            (ogg ? ogg_ms : bare_ms) += thread_cpu_ms() - t0;
        }
        ogg_first = !ogg_first;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ogg_ms"] = ogg_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["overhead_pct"] = (ogg_ms / bare_ms - 1.0) * 100.0;
    state.counters["audio_s_per_s"] =
        benchmark::Counter(kSeconds * n * 2.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OggVsBareOpus)->Apply(repeated);

// The Ogg layer by itself: the same packets through the page writer.
void BM_OggPagesOnly(benchmark::State& state) {
    const auto packets = bare_opus(speechlike());
    for (auto _ : state) {
        mx::Bytes out;
        out.reserve(128 + packets.size() * 48);
        mx::OggPageWriter w(1, out);
        std::int64_t granule = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            granule += 960;
            (void)w.append(
                packets[i].data(), packets[i].size(), granule,
                i + 1 == packets.size() ? mx::EndMark::EndOfStream : mx::EndMark::Normal);
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_OggPagesOnly)->Apply(repeated);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter& r) {
        const auto pair = r.times("BM_OggVsBareOpus");
        const auto pages = r.times("BM_OggPagesOnly");
        if (pair) {
            std::cout << fmt::format(
                "encode_ogg_opus vs bare libopus loop, {:.0f} s at 16 kbit/s: {:.1f} ms vs {:.1f} "
                "ms of CPU, Ogg layer overhead {:+.2f}% (median of 5; target <= 3%)\n",
                kSeconds, pair->counters.at("ogg_ms"), pair->counters.at("bare_ms"),
                pair->counters.at("overhead_pct"));
            mx::bench::report("encode_ogg_opus vs bare libopus loop, CPU overhead",
                              pair->counters.at("overhead_pct"), " %", mx::bench::at_most(3));
        }
        if (pages && pair) {
            const double share = pages->cpu / pair->counters.at("bare_ms") * 100.0;
            std::cout << fmt::format("page writing alone: {:.3f}% of the bare encode's CPU time\n",
                                     share);
            mx::bench::report("Ogg page writing alone vs bare encode, CPU", share, " %", {}, 3);
        }
        const auto stream = mx::encode_ogg_opus(speechlike(), 16000);
        std::size_t packet_bytes = 0;
        for (const auto& p : bare_opus(speechlike())) packet_bytes += p.size();
        if (stream && packet_bytes > 0) {
            const double growth = (double(stream->size()) / double(packet_bytes) - 1.0) * 100.0;
            std::cout << fmt::format(
                "Ogg stream {} bytes for {} bytes of packets: {:+.2f}% in size\n", stream->size(),
                packet_bytes, growth);
            mx::bench::report("Ogg stream vs bare packets, size", growth, " %");
        }
    });
}
