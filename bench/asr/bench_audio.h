// What the recognition benchmarks feed the model, and how they sum up their runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace mx::bench {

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

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace mx::bench
