#include "common/events.h"

#include <mutex>

namespace mx {
namespace {
std::mutex g_mutex;
EventSink g_sink;
}  // namespace

void set_event_sink(EventSink sink) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_sink = std::move(sink);
}

void emit_event_to(std::string_view target, std::string_view event, const ordered_json& payload) {
    // The sink runs under the lock so that events keep the order of the calls.
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_sink) g_sink(std::string(target), std::string(event), payload);
}

void emit_event(std::string_view event, const ordered_json& payload) {
    emit_event_to("", event, payload);
}

}  // namespace mx
