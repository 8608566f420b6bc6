#include "shell/bridge.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "common/json_strict.h"
#include "shell/command_thread.h"
#include "shell/main_thread.h"

namespace mx::shell {

std::string unavailable_text(const PluginCall& call) {
    return fmt::format("plugin:{}|{} is not available", call.plugin, call.command);
}

void answer_unavailable(PluginCall& call) { call.reply->reject(unavailable_text(call)); }

namespace {

// The id of a message the strict reader refused, so that its call still gets its answer: only
// the envelope and its plain members are built, whatever the rest holds.
json readable_id(std::string_view text) {
    auto keep = [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        return depth == 0 || (depth == 1 && !opens);
    };
    // The reader builds its values without recursion, so no nesting reaches the stack.
    json m = json::parse(text, keep, /*allow_exceptions=*/false);
    if (!m.is_object()) return nullptr;
    auto id = m.find("id");
    return id == m.end() ? json(nullptr) : std::move(*id);
}

// Our transport's framing, "<token>\n<call number>\n<message>": the number and the message, or
// none when the text lacks it.
std::optional<std::pair<std::uint64_t, std::string_view>> unframe(std::string_view token,
                                                                  std::string_view text) {
    if (token.empty() || !text.starts_with(token) || text.substr(token.size(), 1) != "\n")
        return std::nullopt;
    text.remove_prefix(token.size() + 1);
    const auto nl = text.find('\n');
    // Sixteen digits hold every number a script counts exactly, and never overflow.
    if (nl == 0 || nl > 16 || nl == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text.substr(0, nl)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > kMaxCallNumber) return std::nullopt;
    return std::pair{n, text.substr(nl + 1)};
}

}  // namespace

PageMessage read_page_message(std::string_view text) {
    PageMessage out;
    // As strict as every other JSON from outside: one value, no NUL, no byte-order mark, no
    // member given twice (a repeated "cmd" must never run the last one), within the limits,
    // so nothing after it (copies, dumps, the commands) meets deep or huge values.
    auto read =
        parse_json_strict(text, {kPageMessageMaxDepth, kPageMessageMaxBytes}, Duplicates::refuse);
    if (!read) {
        out.id = readable_id(text);
        return out;
    }
    json& m = *read;
    if (!m.is_object()) return out;
    if (auto id = m.find("id"); id != m.end()) out.id = std::move(*id);
    auto kind = m.find("kind");
    auto cmd = m.find("cmd");
    if (kind == m.end() || *kind != "invoke" || cmd == m.end() || !cmd->is_string()) return out;
    out.cmd = cmd->get<std::string>();
    if (auto args = m.find("args"); args != m.end()) out.args = std::move(*args);
    out.malformed = false;
    return out;
}

std::string reply_text(const json& id, bool ok, const ordered_json& value) {
    return dump_json(ordered_json{{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}});
}

bool is_own_page(std::string_view url) {
    const std::string_view origin = kPageOrigin;
    return url.size() > origin.size() && url.substr(0, origin.size()) == origin &&
           url[origin.size()] == '/';
}

Bridge::Bridge(const AccessTable& access, std::vector<Plugin> plugins, CommandDispatcher dispatcher,
               CommandLane lane)
    : access_(access),
      plugins_(std::move(plugins)),
      dispatcher_(std::move(dispatcher)),
      lane_(std::move(lane)) {}

void Bridge::add_page(Page& page) { pages_.push_back(&page); }

Page* Bridge::find_page(std::string_view label) const {
    for (Page* p : pages_)
        if (p->label == label) return p;
    return nullptr;
}

void Bridge::document_changed(Page& page) {
    page.generation.fetch_add(1);
    page.listeners.clear();
}

void Bridge::send(Page& page, const ordered_json& message) {
    if (page.deliver) page.deliver(dump_json(message));
}

std::optional<Channel> Bridge::open_channel(Page& page, const json& value) {
    auto id = channel_id(value);
    if (!id) return std::nullopt;
    Page* p = &page;
    const std::uint64_t gen = page.generation.load();
    return Channel(*id, [p, gen, id = *id](const ordered_json& msg) {
        if (p->generation.load() != gen) return false;
        std::string text =
            dump_json(ordered_json{{"kind", "channel"}, {"id", id}, {"message", msg}});
        post_to_main([p, gen, text = std::move(text)] {
            if (p->generation.load() == gen && p->deliver) p->deliver(text);
        });
        return true;
    });
}

void Bridge::receive(Page& page, std::string_view text, std::string_view url) {
    Origin origin;
    origin.url = std::string(url);
    std::string_view body = text;
    CallNumber call;
    if (auto framed = unframe(page.token, text)) {
        call = framed->first;
        body = framed->second;
        origin.local = is_own_page(url);
    }
    PageMessage m = read_page_message(body);
    // A reply goes to the document that asked, never to one that came after it.
    Page* p = &page;
    const std::uint64_t generation = page.generation.load();
    auto reply = std::make_shared<Reply>(
        [p, generation, call, id = m.id](bool ok, const ordered_json& value) {
            post_to_main([p, generation, call, text = reply_text(id, ok, value)] {
                if (p->generation.load() == generation && p->answer) p->answer(call, text);
            });
        });
    if (m.malformed) return reply->reject(kMalformedMessage);
    // Nothing thrown may cross back into the backend; the call still gets its answer.
    try {
        route(page, origin, std::move(m), reply);
    } catch (const std::exception& e) {
        reply->reject(std::string("internal error: ") + e.what());
    } catch (...) {
        reply->reject("internal error");
    }
}

void Bridge::route(Page& page, const Origin& origin, PageMessage m,
                   const std::shared_ptr<Reply>& reply) {
    // The access check comes before anything looks at the arguments.
    const std::string& cmd = m.cmd;
    if (cmd.rfind("plugin:", 0) == 0) {
        auto grants = resolve_access(access_, cmd, page.label, page.label, origin);
        auto bar = cmd.find('|');
        if (!grants || bar == std::string::npos) return reply->reject(not_allowed_text(cmd));
        PluginCall call;
        call.plugin = cmd.substr(7, bar - 7);
        call.command = cmd.substr(bar + 1);
        call.args = std::move(m.args);
        call.window_label = page.label;
        call.reply = reply;
        call.grants = std::move(*grants);
        call.open_channel = [this, &page](const json& v) { return open_channel(page, v); };
        call.page = &page;
        call.bridge = this;
        for (auto& p : plugins_)
            if (p.name == call.plugin && p.handle) return p.handle(call);
        return reply->reject(not_allowed_text(cmd));
    }
    // Our own commands answer only our own pages: a page from elsewhere could otherwise
    // read the settings, sign-in token included.
    if (!origin.local) return reply->reject(not_allowed_text(cmd));
    auto call = std::make_shared<CommandCall>();
    call->name = std::move(m.cmd);
    call->args = std::move(m.args);
    call->window_label = page.label;
    call->reply = reply;
    call->open_channel = [this, &page](const json& v) { return open_channel(page, v); };
    const std::string_view lane = lane_ ? lane_(call->name) : kDefaultLane;
    post_command(lane, [call, dispatcher = dispatcher_] {
        bool handled = dispatcher && dispatcher(*call);
        if (!handled) call->reply->reject(not_found_text(call->name));
    });
}

}  // namespace mx::shell
