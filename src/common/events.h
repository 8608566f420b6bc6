// Events from the core to the pages. Domain modules emit through this sink; the shell
// installs the real one (posting to the GTK main thread in order), tests install a recorder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace mx {

// `target` is a window label, or empty for every window.
using EventSink = std::function<void(const std::string& target, const std::string& event,
                                     const ordered_json& payload)>;

void set_event_sink(EventSink sink);

// Thread-safe; events reach the sink in the order of the calls.
void emit_event(std::string_view event, const ordered_json& payload = nullptr);
void emit_event_to(std::string_view target, std::string_view event,
                   const ordered_json& payload = nullptr);

}  // namespace mx
