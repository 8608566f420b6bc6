// The page bridge without its window backend: a page's message is read (bounded in size and
// depth), checked against the access table, routed to a plugin (main thread) or to the
// program's command handler (in the command's lane), and answered once. The backend (the
// WebKit window) only hands messages in and texts (replies and channel messages) to the page.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_limits.h"
#include "shell/acl.h"
#include "shell/app_context.h"
#include "shell/command.h"

namespace mx::shell {

// The custom scheme our pages are served from (the deep-link scheme is "murmelix").
inline constexpr const char* kPageScheme = "murmelix-app";
inline constexpr const char* kPageOrigin = "murmelix-app://localhost";

// Bounds of one page message (those of all outside JSON), enforced while it is read: nothing
// deeper is ever built, and of a larger message only the envelope's plain members are read (to
// answer with its id).
inline constexpr std::size_t kPageMessageMaxBytes = kJsonMaxBytes;
inline constexpr std::size_t kPageMessageMaxDepth = kJsonMaxDepth;
inline constexpr const char* kMalformedMessage = "malformed message";

// The lane of the program's commands when the handler names none.
inline constexpr std::string_view kDefaultLane = "commands";

struct EventListener {
    std::uint64_t id;
    std::string event;
    std::string target;  // a window label, or empty for any
    std::uint64_t channel;
};

// The number the page's transport gave one of its messages; a reply goes back by it.
using CallNumber = std::optional<std::uint64_t>;
// The largest number a page's script holds exactly.
inline constexpr std::uint64_t kMaxCallNumber = (std::uint64_t{1} << 53) - 1;

// A page as the bridge sees it. Main thread only, except `generation`.
struct Page {
    std::string label;
    // Prefixes every message of our own top frame; other frames and origins never see it.
    std::string token;
    // Counts documents: channels, listeners and calls belong to one document.
    std::atomic<std::uint64_t> generation{0};
    std::vector<EventListener> listeners;
    std::uint64_t next_listener = 1;
    // Hands one message text to the page's transport (its onMessage). Set by the backend.
    std::function<void(const std::string& text)> deliver;
    // Hands a call's reply text to the page's transport, by the call's number (none for a
    // message that came without our transport's framing). Set by the backend.
    std::function<void(CallNumber call, const std::string& reply)> answer;
};

class Bridge;

// One call of a shell command ("plugin:<plugin>|<command>") that the access table allowed.
struct PluginCall {
    std::string plugin;   // "window"
    std::string command;  // "hide"
    json args = json::object();
    std::string window_label;
    std::shared_ptr<Reply> reply;
    std::vector<const CommandGrant*> grants;
    std::function<std::optional<Channel>(const json& value)> open_channel;
    Page* page = nullptr;  // the calling page
    Bridge* bridge = nullptr;
};

struct Plugin {
    std::string name;
    // Reads the plugin's entry of the configuration's plugin map (null when it has none).
    std::function<void(const ordered_json& settings)> setup;
    // Runs on the main thread and answers call.reply (now or later).
    std::function<void(PluginCall& call)> handle;
};

// "plugin:dialog|save is not available": an allowed command whose service is not built yet.
std::string unavailable_text(const PluginCall& call);
void answer_unavailable(PluginCall& call);

// One message as read from a page's transport.
struct PageMessage {
    bool malformed = true;
    json id;  // null when it could not be read
    std::string cmd;
    json args = json::object();
};

// Reads {"kind":"invoke","id":…,"cmd":<text>,"args":…} with the strict reader's rules. Anything
// else, anything with more than kPageMessageMaxDepth levels of nesting (the envelope is the
// first) or longer than kPageMessageMaxBytes, a NUL byte, a byte-order mark or a member name
// given twice in one object is malformed; its id is kept whenever it can be read.
PageMessage read_page_message(std::string_view text);

// {"kind":"reply","id":…,"ok":…,"value":…}
std::string reply_text(const json& id, bool ok, const ordered_json& value);

// An address of our own pages (kPageOrigin followed by a path).
bool is_own_page(std::string_view url);

class Bridge {
  public:
    // `access` must outlive the bridge.
    Bridge(const AccessTable& access, std::vector<Plugin> plugins, CommandDispatcher dispatcher,
           CommandLane lane);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The page must outlive every call it makes. Main thread.
    void add_page(Page& page);
    Page* find_page(std::string_view label) const;
    const std::vector<Page*>& pages() const { return pages_; }

    // One message from `page`, whose document is at `url`: from our transport, "<token>\n<call
    // number>\n<message>". It is answered exactly once through page.answer, on the main thread
    // (now or later), unless the page has had another document (or none) since. Main thread.
    void receive(Page& page, std::string_view text, std::string_view url);

    // A new document (or none) in `page`: its predecessor's listeners, channels and unanswered
    // calls are gone.
    void document_changed(Page& page);

    // The channel named by an argument value ({"__channel__": id}); none for anything else.
    std::optional<Channel> open_channel(Page& page, const json& value);

    // Sends one message to the page's transport (main thread).
    void send(Page& page, const ordered_json& message);

  private:
    void route(Page& page, const Origin& origin, PageMessage message,
               const std::shared_ptr<Reply>& reply);

    const AccessTable& access_;
    std::vector<Plugin> plugins_;
    CommandDispatcher dispatcher_;
    CommandLane lane_;
    std::vector<Page*> pages_;
};

}  // namespace mx::shell
