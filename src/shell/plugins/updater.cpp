// plugin "updater": the pages' check, download, install and download_and_install. A check
// keeps the release it found under a resource id; downloads run on a thread of their own so
// the windows stay served, and report progress on the page's channel.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "shell/app_context.h"
#include "shell/plugins/plugins.h"
#include "shell/updater_service.h"

namespace mx::shell {

namespace {

// A release found by check, shared by the rid map and by transfer threads. `verified` is written
// and read only under the state mutex, so a later install on the same rid sees the download.
struct Pending {
    Release release;
    std::optional<std::string> verified;  // the package, once downloaded and verified
};

// All fields are guarded by `m`. `config` is filled by the settings handler. `releases` maps each
// rid handed to a page to its release, and rids start at 1 and only grow. The shown code never
// erases an entry.
struct UpdaterState {
    std::mutex m;
    UpdaterConfig config;
    std::filesystem::path target;
    std::map<std::uint64_t, std::shared_ptr<Pending>> releases;
    std::uint64_t next_rid = 1;
};

// Allocated once and never deleted, so detached update threads still running when the process ends
// never touch a destroyed object.
UpdaterState& state() {
    static auto* s = new UpdaterState;
    return *s;
}

// The rid must be an unsigned integer. A missing, negative or unknown rid yields null. The
// returned shared_ptr keeps the entry alive for the transfer that uses it.
std::shared_ptr<Pending> pending_of(const PluginCall& call) {
    const json& a = call.args;
    if (!a.is_object() || !a.contains("rid") || !a["rid"].is_number_unsigned()) return nullptr;
    auto& s = state();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.releases.find(a["rid"].get<std::uint64_t>());
    return it == s.releases.end() ? nullptr : it->second;
}

void check(PluginCall& call) {
    // The config is copied under the lock, so the thread works on a snapshot that later settings
    // changes cannot alter halfway through.
    UpdaterConfig config;
    {
        std::lock_guard<std::mutex> g(state().m);
        config = state().config;
    }
    const std::string current = app_context().identity.version;
    auto reply = call.reply;
    // The thread is detached and holds the reply by shared_ptr, so the call returns at once. A
    // failed check rejects, and "no newer release" resolves with null.
    std::thread([config, current, reply] {
        try {
            auto found = check_for_update(config, current);
            if (!found) return reply->reject(found.error());
            if (!*found) return reply->resolve(nullptr);
            // Each release found gets a fresh rid: the first check gives 1 and the next gives 2,
            // even when both find the same version.
            auto p = std::make_shared<Pending>(Pending{**found, std::nullopt});
            std::uint64_t rid;
            {
                std::lock_guard<std::mutex> g(state().m);
                rid = state().next_rid++;
                state().releases[rid] = p;
            }
            reply->resolve(
                ordered_json{{"rid", rid},
                             {"currentVersion", current},
                             {"version", p->release.version},
                             {"date", p->release.date.empty() ? ordered_json(nullptr)
                                                              : ordered_json(p->release.date)},
                             {"body", p->release.notes}});
        } catch (const std::exception& e) {
            // Exceptions are turned into a rejection here, because one escaping a thread function
            // would terminate the process.
            reply->reject(std::string("the update check failed: ") + e.what());
        }
    }).detach();
}

// download (install=false), download_and_install (true), install (no download).
void transfer(PluginCall& call, bool download, bool install) {
    // An unknown rid is rejected on the calling thread, before any thread starts.
    auto pending = pending_of(call);
    if (!pending) return call.reply->reject("no update with this rid: check for updates first");
    std::optional<Channel> channel;
    // The progress channel is opened on the calling thread, from the page's onEvent handle.
    // Without it, the download runs with no progress events.
    if (call.args.contains("onEvent")) channel = call.open_channel(call.args["onEvent"]);
    std::string pubkey;
    std::filesystem::path target;
    {
        std::lock_guard<std::mutex> g(state().m);
        pubkey = state().config.pubkey;
        // An empty target means the program's own file, as resolved by program_file().
        target = state().target.empty() ? program_file() : state().target;
    }
    auto reply = call.reply;
    // The lambda copies pending, channel, pubkey, target, reply and both flags, so nothing here
    // refers to the caller's stack.
    std::thread([=] {
        try {
            if (download) {
                DownloadProgress progress;
                if (channel) {
                    // These callbacks capture this thread's copy of `channel` by reference. They
                    // send, for example, {"event":"Started","data":{"contentLength":null}} when
                    // the length is unknown.
                    progress.started = [&](std::optional<std::uint64_t> len) {
                        channel->send({{"event", "Started"},
                                       {"data",
                                        {{"contentLength",
                                          len ? ordered_json(*len) : ordered_json(nullptr)}}}});
                    };
                    progress.chunk = [&](std::size_t n) {
                        channel->send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
                    };
                    progress.finished = [&] { channel->send({{"event", "Finished"}}); };
                }
                auto bytes = download_update(pending->release, pubkey, progress);
                if (!bytes) return reply->reject(bytes.error());
                // The lock is held while `verified` is written, so a concurrent transfer on the
                // same rid reads either nothing or the whole package.
                std::lock_guard<std::mutex> g(state().m);
                pending->verified = std::move(*bytes);
            }
            std::optional<std::string> package;
            {
                std::lock_guard<std::mutex> g(state().m);
                package = pending->verified;
            }
            if (install) {
                if (!package) return reply->reject("the update has not been downloaded yet");
                if (auto st = install_update(*package, target); !st)
                    return reply->reject(st.error());
            }
            reply->resolve(nullptr);
        } catch (const std::exception& e) {
            reply->reject(std::string("the update failed: ") + e.what());
        }
    }).detach();
}

}  // namespace

Plugin updater_plugin() {
    (void)program_file();  // before any update can be installed over it
    return Plugin{"updater",
                  [](const ordered_json& settings) {
                      std::lock_guard<std::mutex> g(state().m);
                      // Endpoints are appended, not replaced, and non-string entries are skipped.
                      // Settings that are not an object change nothing.
                      if (!settings.is_object()) return;
                      if (settings.contains("endpoints") && settings["endpoints"].is_array())
                          for (const auto& e : settings["endpoints"])
                              if (e.is_string())
                                  state().config.endpoints.push_back(e.get<std::string>());
                      if (settings.contains("pubkey") && settings["pubkey"].is_string())
                          state().config.pubkey = settings["pubkey"].get<std::string>();
                  },
                  [](PluginCall& call) {
                      if (call.command == "check") return check(call);
                      if (call.command == "download") return transfer(call, true, false);
                      if (call.command == "download_and_install") return transfer(call, true, true);
                      if (call.command == "install") return transfer(call, false, true);
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
