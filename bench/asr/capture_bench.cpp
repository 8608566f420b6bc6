// The capture loop's timing on the test environment's virtual microphone (scripts/testenv):
// how much later than their 50 ms sleep the `audio:level` ticks come, and the
// time from raising the stop flag to capture_audio's return (the tick in progress, then the
// stream's release), with the recording encoded on the way as the dictation worker does. These
// were timing bounds of the capture tests; here they are figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "asr/capture.h"
#include "bench_audio.h"
#include "bench_report.h"
#include "common/events.h"
#include "opus_encode/ogg_opus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRecording = std::chrono::seconds(2);
constexpr double kTickSleepMs = 50;  // the capture loop's sleep before each tick

std::vector<double> g_tick_ms;  // every gap between two level events
std::vector<double> g_stop_ms;  // stop flag raised → capture returned, one per capture

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CaptureTicksAndStop(benchmark::State& bench) {
    if (!std::getenv("MURMELIX_MIC_INPUT")) {
        bench.SkipWithError("needs the virtual microphone of scripts/testenv");
        return;
    }
    std::mutex m;
    std::vector<Clock::time_point> ticks;
    mx::set_event_sink([&](const std::string&, const std::string& event, const mx::ordered_json&) {
        if (event != "audio:level") return;
        std::lock_guard<std::mutex> g(m);
        ticks.push_back(Clock::now());
    });
    for (auto _ : bench) {
        {
            std::lock_guard<std::mutex> g(m);
            ticks.clear();
        }
        const mx::SharedFlag stop = mx::make_flag();
        auto capture = std::async(std::launch::async, [&] {
            mx::OggOpusStream stream(16000);
            auto samples =
                mx::capture_audio(stop, [&](std::span<const float> s) { stream.push(s); });
            benchmark::DoNotOptimize(stream.finish());
            return samples;
        });
        std::this_thread::sleep_for(kRecording);  // a recording of this length
        const auto raised = Clock::now();
        mx::raise_flag(*stop);
        benchmark::DoNotOptimize(capture.get());
        const auto returned = Clock::now();
        g_stop_ms.push_back(ms(returned - raised));
        bench.SetIterationTime(std::chrono::duration<double>(returned - raised).count());
        std::lock_guard<std::mutex> g(m);
        for (std::size_t i = 1; i < ticks.size(); ++i)
            g_tick_ms.push_back(ms(ticks[i] - ticks[i - 1]));
    }
    mx::set_event_sink(nullptr);
}
BENCHMARK(BM_CaptureTicksAndStop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        if (g_tick_ms.empty() || g_stop_ms.empty()) return;
        auto sorted = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        // The loop sleeps 50 ms before each tick, so a gap is never shorter: what it adds beyond
        // that sleep (the level, the event, the hand-over, a late wake-up) is the figure.
        std::vector<double> late;
        for (double gap : g_tick_ms) late.push_back(gap - kTickSleepMs);
        late = sorted(late);
        const auto stops = sorted(g_stop_ms);
        const double stop = mx::bench::median(stops);
        const double p95 = late[std::min(late.size() - 1, late.size() * 95 / 100)];
        std::cout << fmt::format(
                         "capture: level ticks {:.1f} / {:.1f} / {:.1f} / {:.1f} ms beyond their "
                         "{:.0f} ms sleep (min / median / 95th percentile / max of {}); stop "
                         "flag to return {:.1f} / {:.1f} / {:.1f} ms ({} captures)",
                         late.front(), mx::bench::median(late), p95, late.back(), kTickSleepMs,
                         late.size(), stops.front(), stop, stops.back(), stops.size())
                  << std::endl;
        mx::bench::report("capture level tick beyond its 50 ms sleep, median",
                          mx::bench::median(late), " ms", mx::bench::at_most(5), 1);
        mx::bench::report("capture level tick beyond its 50 ms sleep, 95th percentile", p95, " ms",
                          mx::bench::at_most(15), 1);
        mx::bench::report("capture stop flag to return, median", stop, " ms", mx::bench::below(100),
                          1);
    });
}
