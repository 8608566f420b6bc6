#include "shell/key_synthesis.h"

#include <thread>

namespace mx::shell {

std::vector<KeyEvent> chord_events(const std::vector<Keycode>& chord) {
    std::vector<KeyEvent> events;
    for (Keycode k : chord) events.push_back({k, true});
    for (auto k = chord.rbegin(); k != chord.rend(); ++k) events.push_back({*k, false});
    return events;
}

bool wait_for_keys_up(KeySynthesis& keys, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (keys.any_key_down()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<bool> send_events(KeySynthesis& keys, const std::vector<KeyEvent>& events,
                              const std::function<bool(std::size_t index)>& drop) {
    std::vector<KeyEvent> sent;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (!drop || !drop(i)) {
            sent.push_back(events[i]);
            index.push_back(i);
        }
    std::vector<bool> taken(events.size(), false);
    if (sent.empty()) return taken;
    const std::vector<bool> took = keys.send(sent);
    for (std::size_t j = 0; j < index.size() && j < took.size(); ++j) taken[index[j]] = took[j];
    return taken;
}

std::vector<KeyEvent> releases_owed(const std::vector<KeyEvent>& events,
                                    const std::vector<bool>& taken) {
    std::vector<KeyEvent> owed;
    for (std::size_t i = events.size(); i-- > 0;) {
        if (!events[i].down || i >= taken.size() || !taken[i]) continue;
        bool released = false;
        for (std::size_t j = i + 1; j < events.size() && !released; ++j)
            released =
                !events[j].down && events[j].code == events[i].code && j < taken.size() && taken[j];
        if (!released) owed.push_back({events[i].code, false});
    }
    return owed;
}

}  // namespace mx::shell
