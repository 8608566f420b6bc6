// The event bridge: pages listen through plugin:event|listen on a channel; events from the
// core (common/events.h) and from pages reach those listeners in the order emitted.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/bridge.h"

namespace mx::shell {

// listen, unlisten, emit and emit_to.
Plugin event_plugin();

// Sends an event to the listeners of the bridge's pages (main thread). `target` empty: every
// page.
void deliver_event(Bridge& bridge, const std::string& target, const std::string& event,
                   const ordered_json& payload);

// Holds `event` for the page of `label` and sends it to the first listener for it there, once:
// a notice of start-up, which an event emitted before the page listens would not reach. Main
// thread, before the pages load (from the setup hook).
void send_when_listened(std::string label, std::string event, ordered_json payload = nullptr);
// Takes back an event that send_when_listened holds and has not sent yet: whether one was held.
// Main thread.
bool drop_held_event(std::string_view label, std::string_view event);

// Installs the event sink of common/events.h: events are posted to the main thread in the
// order emitted and delivered to the bridge's listeners.
void install_event_sink(Bridge& bridge);

}  // namespace mx::shell
