// A page's call as the shell hands it on: to the program's command dispatcher (own
// commands) or to a plugin (names beginning "plugin:"). Each call is answered exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace mx::shell {

// The one answer of a call. resolve/reject may be called from any thread; only the first
// answer counts. A call dropped without an answer is rejected with kDroppedCall.
class Reply {
  public:
    using Deliver = std::function<void(bool ok, const ordered_json& value)>;
    explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(const ordered_json& value) { answer(true, value); }
    void reject(const ordered_json& value) { answer(false, value); }
    bool answered() const { return done_.load(); }

  private:
    void answer(bool ok, const ordered_json& value);
    std::atomic<bool> done_{false};
    Deliver deliver_;
};

inline constexpr const char* kDroppedCall = "the call ended without an answer";

// Messages from a command to the page that made the channel, in the order sent.
class Channel {
  public:
    using Send = std::function<bool(const ordered_json&)>;
    Channel(std::uint64_t id, Send send) : id_(id), send_(std::move(send)) {}
    // False when the page is gone (reloaded or closed); the message is dropped then.
    bool send(const ordered_json& message) const { return send_ && send_(message); }
    std::uint64_t id() const { return id_; }

  private:
    std::uint64_t id_;
    Send send_;
};

// The id of a channel argument {"__channel__": id}, none for any other value.
std::optional<std::uint64_t> channel_id(const json& value);

struct CommandCall {
    std::string name;
    json args = json::object();        // the page's arguments (normally an object)
    std::optional<std::string> bytes;  // set instead of args for a raw-bytes payload
    std::string window_label;
    std::shared_ptr<Reply> reply;
    // Opens the channel named by an argument value; none when it is not a channel.
    std::function<std::optional<Channel>(const json& value)> open_channel;
};

// The program's command handler. Runs in the call's lane (below). Returns false, having
// answered nothing, for a name it does not know; the shell then refuses the call with
// "Command {} not found". A command may move the call to a task of its own.
using CommandDispatcher = std::function<bool(CommandCall& call)>;

// The lane a command's calls wait in: the calls of one lane run one at a time in arrival
// order, lanes run side by side. Asked on the main thread, for every name (known or not); the
// name returned must stay valid for the whole process.
using CommandLane = std::function<std::string_view(std::string_view name)>;

}  // namespace mx::shell
