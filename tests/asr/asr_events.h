// Records the `asr:*` events of the process (as compact JSON) for the dictation tests, and the
// levels of `audio:level` apart from them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.h"

namespace mx::test {

struct RecordedEvent {
    std::string target;
    std::string event;
    std::string json;  // the payload, compact
    std::chrono::steady_clock::time_point at;
    bool operator==(const RecordedEvent& o) const {
        return target == o.target && event == o.event && json == o.json;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
    return os << e.event << " " << e.json << (e.target.empty() ? "" : " to " + e.target);
}

class AsrEvents {
  public:
    AsrEvents() {
        set_event_sink([this](const std::string& target, const std::string& event,
                              const ordered_json& payload) {
            std::lock_guard<std::mutex> g(m_);
            if (event == "audio:level") {
                levels_.push_back(payload.get<double>());
            } else if (event.rfind("asr:", 0) == 0) {
                events_.push_back(
                    {target, event, payload.dump(), std::chrono::steady_clock::now()});
            }
            cv_.notify_all();
        });
    }
    ~AsrEvents() { set_event_sink(nullptr); }
    AsrEvents(const AsrEvents&) = delete;
    AsrEvents& operator=(const AsrEvents&) = delete;

    std::vector<RecordedEvent> all() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    // Waits until `n` events have arrived; false after `limit`.
    bool wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
    }

    // Waits until the levels so far satisfy `done`; false after `limit`.
    template <class Pred>
    bool wait_levels(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return done(levels_); });
    }

  private:
    std::vector<double> levels_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

inline RecordedEvent result_event(const std::string& json) { return {"", "asr:result", json, {}}; }
inline RecordedEvent error_event(const std::string& json) { return {"", "asr:error", json, {}}; }

}  // namespace mx::test
