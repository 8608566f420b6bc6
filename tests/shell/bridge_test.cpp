// The bridge without a window: messages read within their bounds, the access check, routing to
// plugins and to the command lanes, answers with their ids, channels and events. The main
// thread's queue is turned by the test itself; no X server is needed.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.h"
#include "shell/events.h"
#include "shell/main_thread.h"

namespace mx::test {
namespace {

using shell::Bridge;
using shell::Page;

// A message nested `depth` levels deep inside an invoke of `cmd`, as `key`'s value.
std::string nested_invoke(int id, const std::string& cmd, const std::string& args_prefix, int depth,
                          const std::string& args_suffix) {
    return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" +
           args_prefix + std::string(depth, '[') + std::string(depth, ']') + args_suffix + "}";
}

TEST(PageMessage, ReadsTheEnvelopeAndRefusesTheRestKeepingTheId) {
    struct Case {
        const char* what;
        std::string text;
        bool malformed;
        json id;
    };
    const int max_depth = static_cast<int>(shell::kPageMessageMaxDepth);
    const std::string at_limit = nested_invoke(3, "x", "", max_depth - 1, "");
    const std::string beyond = nested_invoke(4, "x", "", max_depth, "");
    const Case cases[] = {
        {"an invoke", R"({"kind":"invoke","id":1,"cmd":"get_settings","args":{"a":[1]}})", false,
         1},
        {"without args", R"({"kind":"invoke","id":2,"cmd":"get_settings"})", false, 2},
        {"nested up to the limit", at_limit, false, 3},
        {"one level beyond it", beyond, true, 4},
        {"arguments a million levels deep", nested_invoke(7, "get_settings", "", 1000000, ""), true,
         7},
        {"an emit payload 10^5 levels deep",
         nested_invoke(8, "plugin:event|emit", R"({"event":"x","payload":)", 100000, "}"), true, 8},
        {"a text beyond the size bound",
         R"({"kind":"invoke","id":9,"cmd":"polish_text","args":{"text":")" +
             std::string(shell::kPageMessageMaxBytes, 'a') + R"("}})",
         true, 9},
        {"another kind", R"({"kind":"other","id":5,"cmd":"x"})", true, 5},
        {"a kind that is no text", R"({"kind":5,"id":6,"cmd":"x"})", true, 6},
        {"a name that is no text", R"({"kind":"invoke","id":"a","cmd":5})", true, "a"},
        {"no id", R"({"kind":"invoke","cmd":"x"})", false, nullptr},
        {"an array", "[1]", true, nullptr},
        {"no JSON", "nonsense", true, nullptr},
        {"cut short", R"({"kind":"invoke","id":10,"cmd":"x")", true, nullptr},
        // As strict as all outside JSON.
        {"a NUL and junk after it",
         std::string(R"({"kind":"invoke","id":11,"cmd":"get_settings"})") + '\0' + "junk", true,
         11},
        {"a NUL inside a text",
         std::string(R"({"kind":"invoke","id":12,"cmd":"get_settings)") + '\0' + R"("})", true,
         nullptr},
        {"a byte-order mark",
         "\xEF\xBB\xBF"
         R"({"kind":"invoke","id":13,"cmd":"get_settings"})",
         true, 13},
        {"a name given twice",
         R"({"kind":"invoke","id":14,"cmd":"get_settings","cmd":"clear_history"})", true, 14},
        {"an argument given twice",
         R"({"kind":"invoke","id":15,"cmd":"delete_history","args":{"id":1,"id":2}})", true, 15},
        {"a name given twice deep in the arguments",
         R"({"kind":"invoke","id":16,"cmd":"x","args":{"a":[{"b":1},{"b":1,"b":2}]}})", true, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell::PageMessage m = shell::read_page_message(c.text);
        EXPECT_EQ(m.malformed, c.malformed);
        EXPECT_EQ(m.id, c.id);
    }
    shell::PageMessage m =
        shell::read_page_message(R"({"kind":"invoke","id":1,"cmd":"c","args":{"a":[1]}})");
    EXPECT_EQ(m.cmd, "c");
    EXPECT_EQ(m.args, json::parse(R"({"a":[1]})"));
}

// Stops a lane's job until released, so that a test can hold a lane busy.
class Latch {
  public:
    void release() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest() {
        shell::mark_main_thread();
        for (const char* cmd : {"plugin:test|ping", "plugin:event|listen", "plugin:event|emit",
                                "plugin:event|emit_to"})
            access_.allowed[cmd].push_back(shell::CommandGrant{true, "", {"*"}, {}, {}});
        std::vector<shell::Plugin> plugins{
            shell::event_plugin(), shell::Plugin{"test", nullptr, [this](shell::PluginCall& c) {
                                                     ++plugin_calls_;
                                                     c.reply->resolve(c.args);
                                                 }}};
        bridge_ = std::make_unique<Bridge>(
            access_, std::move(plugins), [this](shell::CommandCall& c) { return dispatch(c); },
            [](std::string_view name) -> std::string_view {
                return name.starts_with("slow") ? "test-slow" : "test-quick";
            });
        for (Page* p : {&main_, &other_}) {
            p->label = p == &main_ ? "main" : "other";
            p->token = "token-" + p->label;
            p->deliver = [this, p](const std::string& text) { delivered_[p].push_back(text); };
            bridge_->add_page(*p);
        }
    }

    ~BridgeTest() override {
        hold_.release();
        call_hold_->release();
        // Jobs and answers still under way hold this fixture: let them end first. The main
        // thread's queue runs in order, so the marker comes after all posted before it.
        EXPECT_TRUE(pump_until([&] { return running_ == 0; })) << "a command never ended";
        bool drained = false;
        shell::post_to_main([&] { drained = true; });
        EXPECT_TRUE(pump_until([&] { return drained; })) << "the main thread's queue is stuck";
    }

    bool dispatch(shell::CommandCall& c) {
        ++running_;
        struct Done {
            std::atomic<int>& n;
            ~Done() { --n; }
        } done{running_};
        if (c.name == "where") {
            c.reply->resolve(shell::on_main_thread() ? "main" : "lane");
        } else if (c.name == "slow_held") {
            hold_.wait();
            c.reply->resolve("slow done");
        } else if (c.name == "echo") {
            c.reply->resolve(c.args);
        } else if (c.name == "answer_then_hold") {
            // The lane keeps the call a while after the page has its answer.
            c.reply->resolve("answered");
            auto hold = call_hold_;
            hold->wait();
        } else if (c.name == "drop_after_hold") {
            auto hold = call_hold_;
            hold->wait();  // never answered: the call ends unanswered on the lane
        } else if (c.name == "answer_from_task") {
            std::thread([reply = c.reply, hold = call_hold_] {
                reply->resolve("task done");
                hold->wait();
            }).detach();
        } else if (c.name == "count") {
            auto ch = c.open_channel(c.args.value("onEvent", json()));
            for (int i = 0; ch && i < 3; ++i) ch->send(i);
            c.reply->resolve("counted");
        } else {
            return false;
        }
        return true;
    }

    // Sends `text` from `page` (as our own page under our scheme unless `url` says otherwise)
    // and returns the index of its answer in `answers_`.
    size_t send(Page& page, const std::string& text, bool with_token = true,
                const std::string& url = "murmelix-app://localhost/index.html") {
        const size_t slot = answers_.size();
        answers_.emplace_back();
        bridge_->receive(page, with_token ? page.token + "\n" + text : text, url,
                         [this, slot](const std::string& reply) { answers_[slot] = reply; });
        return slot;
    }

    std::string invoke_text(int id, const std::string& cmd, const std::string& args = "{}") {
        return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
               R"(","args":)" + args + "}";
    }

    // The answer in `slot`, once it came.
    std::string answer(size_t slot) {
        EXPECT_TRUE(pump_until([&] { return !answers_[slot].empty(); }))
            << "no answer for call " << slot;
        return answers_[slot];
    }

    shell::AccessTable access_;
    std::unique_ptr<Bridge> bridge_;
    Page main_{}, other_{};
    std::vector<std::string> answers_;
    std::map<Page*, std::vector<std::string>> delivered_;
    std::atomic<int> plugin_calls_{0}, running_{0};
    Latch hold_;
    std::shared_ptr<Latch> call_hold_ = std::make_shared<Latch>();  // one per call of a test
};

std::string reply(const json& id, bool ok, const ordered_json& value) {
    return shell::reply_text(id, ok, value);
}

TEST_F(BridgeTest, CommandsRunOffTheMainThreadAndAnswerWithTheirId) {
    EXPECT_EQ(answer(send(main_, invoke_text(1, "where"))), reply(1, true, "lane"));
    EXPECT_EQ(answer(send(main_, invoke_text(2, "echo", R"({"v":[1,{"w":null}]})"))),
              reply(2, true, json::parse(R"({"v":[1,{"w":null}]})")));
    EXPECT_EQ(answer(send(main_, invoke_text(3, "nothing"))),
              reply(3, false, "Command nothing not found"));
    EXPECT_EQ(answer(send(main_, invoke_text(4, "plugin:test|ping", R"({"p":1})"))),
              reply(4, true, json::parse(R"({"p":1})")));
}

TEST_F(BridgeTest, MalformedMessagesAreAnsweredWithTheirIdAndRunNothing) {
    const std::string deep = nested_invoke(7, "echo", "", 1000000, "");
    EXPECT_EQ(answer(send(main_, deep)), reply(7, false, "malformed message"));
    EXPECT_EQ(answer(send(main_, nested_invoke(8, "plugin:test|ping", R"({"p":)", 100000, "}"))),
              reply(8, false, "malformed message"));
    EXPECT_EQ(answer(send(main_, R"({"kind":"invoke","id":9,"cmd":5})")),
              reply(9, false, "malformed message"));
    EXPECT_EQ(answer(send(main_, "nonsense")), reply(nullptr, false, "malformed message"));
    EXPECT_EQ(plugin_calls_.load(), 0);
    // The bridge goes on as before.
    EXPECT_EQ(answer(send(main_, invoke_text(10, "where"))), reply(10, true, "lane"));
}

TEST_F(BridgeTest, OnlyOurOwnTopFrameReachesCommandsAndGrantedPlugins) {
    struct Case {
        const char* what;
        bool token;
        std::string url, cmd;
    };
    const Case refused[] = {
        {"no token", false, "murmelix-app://localhost/index.html", "echo"},
        {"a remote document", true, "http://127.0.0.1:9/x", "echo"},
        {"a look-alike origin", true, "murmelix-app://localhost.example/x", "echo"},
        {"a remote plugin call", true, "http://127.0.0.1:9/x", "plugin:test|ping"},
        {"a plugin call not granted", true, "murmelix-app://localhost/index.html",
         "plugin:test|other"},
        {"a plugin without a handler", true, "murmelix-app://localhost/index.html",
         "plugin:none|ping"},
    };
    int id = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ++id;
        EXPECT_EQ(answer(send(main_, invoke_text(id, c.cmd), c.token, c.url)),
                  reply(id, false, "Command " + c.cmd + " not allowed by ACL"));
    }
    // Another page's token is no token: the text as a whole is no message.
    EXPECT_EQ(answer(send(main_, other_.token + "\n" + invoke_text(99, "echo"), false)),
              reply(nullptr, false, "malformed message"));
    EXPECT_EQ(plugin_calls_.load(), 0);
}

TEST_F(BridgeTest, ALaneHeldByALongCommandHoldsUpOnlyItsOwnCalls) {
    const size_t slow = send(main_, invoke_text(1, "slow_held"));
    const size_t behind = send(main_, invoke_text(2, "slow_where"));
    // Answered in the order sent, within the quick lane.
    std::vector<size_t> quick;
    for (int i = 0; i < 20; ++i)
        quick.push_back(
            send(i % 2 ? other_ : main_, invoke_text(10 + i, "echo", std::to_string(i))));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answer(quick[i]), reply(10 + i, true, i));
    EXPECT_TRUE(answers_[slow].empty());
    EXPECT_TRUE(answers_[behind].empty());
    hold_.release();
    EXPECT_EQ(answer(slow), reply(1, true, "slow done"));
    EXPECT_EQ(answer(behind), reply(2, false, "Command slow_where not found"));
}

// The answer holds the window's objects for the reply (WebKit's, which live on the main thread
// only): it is let go there too, whichever thread ends the call and whenever.
TEST_F(BridgeTest, TheAnswerIsLetGoOnTheMainThread) {
    struct Case {
        const char* cmd;
        bool answered_first;  // the page has its answer before the call ends
        const char* value;
    };
    const Case cases[] = {
        {"answer_then_hold", true, "answered"},
        {"answer_from_task", true, "task done"},
        {"drop_after_hold", false, "the call ended without an answer"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto hold = call_hold_ = std::make_shared<Latch>();
        // What the answer holds: it tells where it was let go.
        struct Held {
            explicit Held(std::shared_ptr<std::atomic<int>> g) : gone_on(std::move(g)) {}
            ~Held() { *gone_on = shell::on_main_thread() ? 1 : 2; }
            std::shared_ptr<std::atomic<int>> gone_on;  // 1: the main thread, 2: another
        };
        auto gone_on = std::make_shared<std::atomic<int>>(0);
        auto text = std::make_shared<std::string>();
        auto held = std::make_shared<Held>(gone_on);
        bridge_->receive(main_, main_.token + "\n" + invoke_text(++id, c.cmd),
                         "murmelix-app://localhost/index.html",
                         [text, held](const std::string& reply) { *text = reply; });
        held.reset();
        if (c.answered_first) {
            EXPECT_TRUE(pump_until([&] { return !text->empty(); })) << "no answer";
        }
        hold->release();
        ASSERT_TRUE(pump_until([&] { return *gone_on != 0; })) << "the answer was never let go";
        EXPECT_EQ(gone_on->load(), 1) << "the answer was let go off the main thread";
        EXPECT_EQ(*text, reply(id, c.answered_first, c.value));
    }
}

TEST_F(BridgeTest, ChannelMessagesArriveBeforeTheAnswerAndEndWithTheDocument) {
    const size_t slot = send(main_, invoke_text(1, "count", R"({"onEvent":{"__channel__":5}})"));
    EXPECT_EQ(answer(slot), reply(1, true, "counted"));
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(dump_json(ordered_json{{"kind", "channel"}, {"id", 5}, {"message", i}}));
    EXPECT_EQ(delivered_[&main_], expected);

    auto ch = bridge_->open_channel(main_, json::parse(R"({"__channel__":6})"));
    ASSERT_TRUE(ch);
    EXPECT_FALSE(bridge_->open_channel(main_, json::parse(R"({"__channel__":"6"})")));
    bridge_->document_changed(main_);
    EXPECT_FALSE(ch->send("late"));
}

TEST_F(BridgeTest, EventsReachTheListenersOfTheirTarget) {
    auto listen = [&](Page& p, int channel, const std::string& target) {
        return answer(send(
            p, invoke_text(channel, "plugin:event|listen",
                           R"({"event":"e:x","target":)" + target +
                               R"(,"handler":{"__channel__":)" + std::to_string(channel) + "}}")));
    };
    ASSERT_EQ(listen(main_, 1, R"({"kind":"Any"})"), reply(1, true, 1));
    ASSERT_EQ(listen(other_, 2, R"({"kind":"Any"})"), reply(2, true, 1));
    EXPECT_EQ(answer(send(main_, invoke_text(3, "plugin:event|emit_to",
                                             R"({"target":"other","event":"e:x","payload":"b"})"))),
              reply(3, true, nullptr));
    EXPECT_EQ(answer(send(main_,
                          invoke_text(4, "plugin:event|emit", R"({"event":"e:x","payload":"a"})"))),
              reply(4, true, nullptr));
    auto event = [](int channel, const char* payload) {
        return dump_json(
            ordered_json{{"kind", "channel"},
                         {"id", channel},
                         {"message", {{"event", "e:x"}, {"id", 1}, {"payload", payload}}}});
    };
    ASSERT_TRUE(pump_until([&] { return delivered_[&other_].size() == 2; }));
    EXPECT_EQ(delivered_[&other_], (std::vector<std::string>{event(2, "b"), event(2, "a")}));
    EXPECT_EQ(delivered_[&main_], (std::vector<std::string>{event(1, "a")}));
}

}  // namespace
}  // namespace mx::test
