// A cloud dictation from stop_recording to its request reaching the service (the loopback
// stand-in), against a bare cloud_dictate of the same recording's stream, for several lengths
// of speech. Each pair (dictation, bare request) runs back to back, and the figure of a pair is
// how much later the dictation's request arrived after the stop than the bare one after its
// call: the worker's own work between the stop and the request. Both arrival times come from
// the stand-in's clock, so only differences on each side are compared.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "asr/dictation_worker.h"
#include "bench_audio.h"
#include "bench_report.h"
#include "cloud/cloud.h"
#include "common/events.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "log_capture.h"
#include "recording/audio_archive.h"
#include "standin_client.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPairs = 7;
const int kLengths[] = {2, 10, 60, 120};

std::map<int, std::vector<double>> g_beyond_ms;  // per length, one figure per pair

double ms_since_epoch(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Arrival time (the stand-in's clock, ms) of the one dictation request since the last reset.
double arrival_ms(mx::test::StandIn& service) {
    const mx::json reqs = service.requests("/api/v1/dictate", "POST");
    service.reset();
    if (reqs.size() != 1) return -1;
    return reqs[0]["t_ms"].get<double>();
}

void BM_StopToRequest(benchmark::State& bench) {
    const int seconds = static_cast<int>(bench.range(0));
    mx::test::TempHome home;
    mx::test::StandIn service;
    mx::test::LogCapture quiet;  // the worker's log lines
    auto db = mx::try_init_database();
    if (!db) {
        bench.SkipWithError(db.error().c_str());
        return;
    }
    (void)mx::set_setting(**db, "asr_source", "cloud");
    (void)mx::set_setting(**db, "auth_token", "bench-token");
    (void)mx::set_setting(**db, "api_base_url", service.base_url());
    mx::RecordingState state;

    const std::vector<float> recording = mx::bench::voiced(seconds);
    auto stream = mx::encode_recording(recording);
    if (!stream) {
        bench.SkipWithError(stream.error().c_str());
        return;
    }
    const std::string upload(stream->begin(), stream->end());
    const mx::CloudDictateOptions options{"refined", true, std::nullopt, std::nullopt};

    std::vector<double>& beyond = g_beyond_ms[seconds];
    for (auto _ : bench) {
        // The dictation: the recording has been heard by the time the stop comes.
        mx::DictationSteps steps;
        std::promise<void> heard_all;
        steps.capture = mx::bench::capture_of(recording, heard_all);
        std::promise<void> done;
        if (!mx::start_recording(state, **db, [&](mx::DictationJob job) {
                mx::run_dictation(std::move(job), steps);
                done.set_value();
            })) {
            bench.SkipWithError("start_recording failed");
            break;
        }
        heard_all.get_future().wait();  // the stop comes after the speech, as in a dictation
        const Clock::time_point stopped = Clock::now();
        (void)mx::stop_recording(state);
        done.get_future().wait();
        const double dictation_arrival = arrival_ms(service);

        // The bare request with the same stream.
        const Clock::time_point called = Clock::now();
        const auto reply = mx::cloud_dictate(upload, options);
        const double bare_arrival = arrival_ms(service);
        if (!reply || dictation_arrival < 0 || bare_arrival < 0) {
            bench.SkipWithError("a request did not reach the stand-in");
            break;
        }
        // (arrival − stop) − (arrival − call): the stand-in's clock offset drops out.
        const double figure =
            (dictation_arrival - bare_arrival) - (ms_since_epoch(stopped) - ms_since_epoch(called));
        beyond.push_back(figure);
        bench.SetIterationTime(figure / 1e3);
    }
}
BENCHMARK(BM_StopToRequest)
    ->Arg(2)
    ->Arg(10)
    ->Arg(60)
    ->Arg(120)
    ->Iterations(kPairs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    mx::cloud_global_init();
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        for (int seconds : kLengths) {
            auto it = g_beyond_ms.find(seconds);
            if (it == g_beyond_ms.end() || it->second.empty()) continue;
            std::vector<double> v = it->second;
            std::sort(v.begin(), v.end());
            const double med = mx::bench::median(v);
            std::cout << fmt::format(
                             "cloud dictation, stop_recording to request at the service beyond "
                             "the bare request, {} s of audio: min {:.1f} / median {:.1f} / max "
                             "{:.1f} ms over {} pairs (target < 30 ms)",
                             seconds, v.front(), med, v.back(), v.size())
                      << std::endl;
            mx::bench::report(fmt::format("stop to request sent beyond the bare request, {} s "
                                          "(median of {})",
                                          seconds, v.size()),
                              med, " ms", mx::bench::below(30), 1);
            mx::bench::report_text(fmt::format("the same, {} s, min / max", seconds),
                                   fmt::format("{:.1f} / {:.1f} ms", v.front(), v.back()));
        }
    });
}
