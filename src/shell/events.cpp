#include "shell/events.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "shell/command_args.h"
#include "shell/main_thread.h"

namespace mx::shell {
namespace {

bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// {kind: "Any"} -> "", {kind: "WebviewWindow"|"Window"|"Webview", label} -> label, a bare
// label string -> label; none for anything else.
std::optional<std::string> target_label(const json& t) {
    if (t.is_null()) return std::string();
    if (t.is_string()) return t.get<std::string>();
    if (!t.is_object()) return std::nullopt;
    auto kind = t.value("kind", std::string());
    if (kind == "Any") return std::string();
    if ((kind == "WebviewWindow" || kind == "Window" || kind == "Webview") && t.contains("label") &&
        t["label"].is_string())
        return t["label"].get<std::string>();
    return std::nullopt;
}

struct HeldEvent {
    std::string label, event;
    ordered_json payload;
};
// Main thread.
std::vector<HeldEvent>& held_events() {
    static auto* held = new std::vector<HeldEvent>;
    return *held;
}

void send_to_listener(Bridge& bridge, Page& page, const EventListener& l,
                      const ordered_json& payload) {
    bridge.send(
        page, ordered_json{{"kind", "channel"},
                           {"id", l.channel},
                           {"message", {{"event", l.event}, {"id", l.id}, {"payload", payload}}}});
}

// A listener just added may be the one a held event waits for.
void send_held(Bridge& bridge, Page& page, const EventListener& l) {
    auto& held = held_events();
    auto it = std::find_if(held.begin(), held.end(), [&](const HeldEvent& h) {
        return h.label == page.label && h.event == l.event;
    });
    if (it == held.end()) return;
    const HeldEvent event = std::move(*it);
    held.erase(it);
    send_to_listener(bridge, page, l, event.payload);
}

void post_event(Bridge& bridge, std::string target, std::string event, ordered_json payload) {
    post_to_main([&bridge, target = std::move(target), event = std::move(event),
                  payload = std::move(payload)] { deliver_event(bridge, target, event, payload); });
}

void handle_event(PluginCall& call) {
    Page* w = call.page;
    const json& a = call.args;
    auto event = a.is_object() && a.contains("event") && a["event"].is_string()
                     ? a["event"].get<std::string>()
                     : "";
    if (!valid_event_name(event))
        return call.reply->reject(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (call.command == "listen") {
        auto target = target_label(a.value("target", json()));
        auto channel = call.open_channel(a.value("handler", json()));
        if (!target || !channel || !w)
            return call.reply->reject("invalid listener: expected a target and a handler channel");
        std::uint64_t id = w->next_listener++;
        w->listeners.push_back({id, event, *target, channel->id()});
        call.reply->resolve(id);
        return send_held(*call.bridge, *w, w->listeners.back());
    }
    if (call.command == "unlisten") {
        auto event_id = read_i64_arg(call, "eventId");
        if (!event_id) return call.reply->reject(event_id.refusal);
        const auto id = static_cast<std::uint64_t>(*event_id.value);
        if (w)
            std::erase_if(w->listeners,
                          [&](const EventListener& l) { return l.id == id && l.event == event; });
        return call.reply->resolve(nullptr);
    }
    ordered_json payload =
        a.contains("payload") ? ordered_json(a["payload"]) : ordered_json(nullptr);
    if (call.command == "emit") {
        post_event(*call.bridge, "", event, std::move(payload));
        return call.reply->resolve(nullptr);
    }
    if (call.command == "emit_to") {
        auto target = target_label(a.value("target", json()));
        if (!target) return call.reply->reject("invalid target");
        post_event(*call.bridge, *target, event, std::move(payload));
        return call.reply->resolve(nullptr);
    }
    answer_unavailable(call);
}

}  // namespace

void deliver_event(Bridge& bridge, const std::string& target, const std::string& event,
                   const ordered_json& payload) {
    for (Page* w : bridge.pages()) {
        for (const auto& l : w->listeners) {
            if (l.event != event) continue;
            // To all: every listener. To one label: that window's general listeners, and
            // listeners anywhere that asked for that label.
            const bool hit =
                target.empty() || l.target == target || (l.target.empty() && w->label == target);
            if (hit) send_to_listener(bridge, *w, l, payload);
        }
    }
}

void send_when_listened(std::string label, std::string event, ordered_json payload) {
    held_events().push_back({std::move(label), std::move(event), std::move(payload)});
}

bool drop_held_event(std::string_view label, std::string_view event) {
    return std::erase_if(held_events(), [&](const HeldEvent& h) {
               return h.label == label && h.event == event;
           }) > 0;
}

void install_event_sink(Bridge& bridge) {
    set_event_sink(
        [&bridge](const std::string& target, const std::string& event,
                  const ordered_json& payload) { post_event(bridge, target, event, payload); });
}

Plugin event_plugin() { return Plugin{"event", nullptr, handle_event}; }

}  // namespace mx::shell
