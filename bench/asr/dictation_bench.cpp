// The dictation pipeline's own cost: from stop_recording to the asr:result event on a 10 s
// local recording, minus the transcription itself (gates, the stream's last frame, filter,
// archive write, the result event). The capture step hands the recording over while it
// "records" and returns it as soon as the stop flag is raised, so the capture loop's own 50 ms
// tick is not part of the figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "asr/dictation_worker.h"
#include "bench_audio.h"
#include "bench_report.h"
#include "common/events.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double overhead_ms = 0, transcription_ms = 0, share_pct = 0;
};
std::optional<Figures> g_figures;

void BM_StopToResultMinusTranscription(benchmark::State& bench) {
    mx::quiet_whisper_log();
    auto db = mx::try_init_database();
    if (!db) {
        bench.SkipWithError(db.error().c_str());
        return;
    }
    (void)mx::set_setting(**db, "asr_source", "local");
    static auto model = mx::load_speech_model(MURMELIX_WHISPER_TINY);
    if (!model) {
        bench.SkipWithError(model.error().c_str());
        return;
    }
    mx::RecordingState state;
    (void)state.asr_model.with([](mx::SpeechModelHandle& m) { m = *model; });
    const std::vector<float> recording = mx::bench::voiced(10.0);

    Clock::time_point result_at;
    mx::set_event_sink([&](const std::string&, const std::string& event, const mx::ordered_json&) {
        if (event == "asr:result") result_at = Clock::now();
    });

    std::vector<double> overheads, transcriptions, shares;
    for (auto _ : bench) {
        Clock::duration transcribing{};
        mx::DictationSteps steps;
        std::promise<void> heard_all;
        steps.capture = mx::bench::capture_of(recording, heard_all);
        steps.transcribe = [&](const mx::SpeechModel& m, std::span<const float> s,
                               const std::optional<std::string>& lang) {
            const auto t0 = Clock::now();
            std::string text = mx::transcribe_samples(m, s, lang);
            transcribing = Clock::now() - t0;
            return text;
        };
        std::promise<void> done;
        auto finished = done.get_future();
        if (!mx::start_recording(state, **db, [&](mx::DictationJob job) {
                mx::run_dictation(std::move(job), steps);
                done.set_value();
            })) {
            bench.SkipWithError("start_recording failed");
            break;
        }
        // The stop comes once the recording has been heard, as after real speech.
        heard_all.get_future().wait();
        const auto stopped = Clock::now();
        (void)mx::stop_recording(state);
        finished.wait();

        const double total = std::chrono::duration<double>(result_at - stopped).count();
        const double t = std::chrono::duration<double>(transcribing).count();
        overheads.push_back(total - t);
        transcriptions.push_back(t);
        shares.push_back((total - t) / t * 100.0);
        bench.SetIterationTime(total - t);
    }
    mx::set_event_sink(nullptr);
    if (overheads.empty()) return;  // skipped with an error before a dictation finished

    Figures f{mx::bench::median(overheads) * 1e3, mx::bench::median(transcriptions) * 1e3,
              mx::bench::median(shares)};
    bench.counters["overhead_ms"] = f.overhead_ms;
    bench.counters["transcription_ms"] = f.transcription_ms;
    bench.counters["overhead_pct"] = f.share_pct;
    g_figures = f;
}
BENCHMARK(BM_StopToResultMinusTranscription)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The archive and the database go to a home folder of their own.
    char home[] = "/tmp/murmelix-bench-XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("HOME", home, 1);
    const int rc = mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        if (!g_figures) return;
        // Held against a bound of its own, not as a share of the transcription: the generated
        // model's random weights take far longer than a real model on the same audio, so any
        // share of its time would pass.
        std::cout << fmt::format(
                         "dictation pipeline, stop_recording to asr:result minus transcription "
                         "(10 s, local, tiny dimensions): {:.1f} ms (target < 30 ms), {:.2f}% "
                         "of the generated model's {:.0f} ms",
                         g_figures->overhead_ms, g_figures->share_pct, g_figures->transcription_ms)
                  << std::endl;
        mx::bench::report("stop_recording to asr:result minus transcription",
                          g_figures->overhead_ms, " ms", mx::bench::below(30), 1);
    });
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
