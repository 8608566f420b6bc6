// What the recognition benchmarks feed the model, and how they sum up their runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include "asr/dictation_worker.h"

namespace mx::bench {

using mx::Capture;
using mx::SampleSink;
using mx::SharedFlag;

// A voiced sound at 16 kHz: two partials under a 3 Hz envelope, well above the silence gate.
inline std::vector<float> voiced(double seconds) {
    std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        s[i] =
            float(env * (0.3 * std::sin(2 * M_PI * 150 * t) + 0.1 * std::sin(2 * M_PI * 450 * t)));
    }
    return s;
}

// A capture step that hears `recording` as the real capture hands it over, 50 ms at a time,
// says so through `heard_all`, and returns the recording at the stop.
inline Capture capture_of(const std::vector<float>& recording, std::promise<void>& heard_all) {
    return [&recording, &heard_all](const SharedFlag& stop, const SampleSink& heard) {
        constexpr std::size_t kTick = 800;
        for (std::size_t at = 0; at < recording.size(); at += kTick)
            heard(std::span<const float>(recording).subspan(
                at, std::min(kTick, recording.size() - at)));
        heard_all.set_value();
        while (!flag_raised(*stop)) std::this_thread::yield();
        return recording;
    };
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace mx::bench
