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
            p->answer = [this, p](shell::CallNumber call, const std::string& text) {
                EXPECT_TRUE(shell::on_main_thread()) << "a reply off the main thread";
                answered_[{p, call}].push_back(text);
            };
            bridge_->add_page(*p);
        }
    }

    ~BridgeTest() override {
        hold_.release();
        call_hold_->release();
        // Jobs and answers still under way hold this fixture: let them end first. The main
        // thread's queue runs in order, so its marker comes after all posted before it.
        settle();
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

    // One message sent: its page, the number it went with (none without our framing), and how
    // many before it went with the same.
    struct Sent {
        Page* page;
        shell::CallNumber call;
        size_t nth;
    };

    // Sends `text` from `page` (as our own page under our scheme unless `url` says otherwise),
    // framed as our transport does unless `with_token` is false.
    Sent send(Page& page, const std::string& text, bool with_token = true,
              const std::string& url = "murmelix-app://localhost/index.html") {
        shell::CallNumber call;
        if (with_token) call = ++next_call_;
        const Sent sent{&page, call, sends_[{&page, call}]++};
        bridge_->receive(
            page, with_token ? page.token + "\n" + std::to_string(*call) + "\n" + text : text, url);
        return sent;
    }

    std::string invoke_text(int id, const std::string& cmd, const std::string& args = "{}") {
        return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
               R"(","args":)" + args + "}";
    }

    const std::vector<std::string>& answers(const Sent& s) { return answered_[{s.page, s.call}]; }

    // Listens on `page` for `event` from `target` (JSON), with handler channel `channel`, which
    // is the call's id too; the answer.
    std::string listen(Page& page, int channel, const std::string& target,
                       const std::string& event = "e:x") {
        return answer(send(page, invoke_text(channel, "plugin:event|listen",
                                             R"({"event":")" + event + R"(","target":)" + target +
                                                 R"(,"handler":{"__channel__":)" +
                                                 std::to_string(channel) + "}}")));
    }

    // What a listener on `channel`, the page's `id`th, gets of `event`.
    static std::string event_message(int channel, int id, const char* event, const char* payload) {
        return dump_json(
            ordered_json{{"kind", "channel"},
                         {"id", channel},
                         {"message", {{"event", event}, {"id", id}, {"payload", payload}}}});
    }

    // The answer to `s`, once it came.
    std::string answer(const Sent& s) {
        EXPECT_TRUE(pump_until([&] { return answers(s).size() > s.nth; }))
            << "no answer for call " << (s.call ? std::to_string(*s.call) : "without a number");
        return answers(s).size() > s.nth ? answers(s)[s.nth] : "";
    }

    // Lets every command under way end, and every answer posted meanwhile arrive.
    void settle() {
        EXPECT_TRUE(pump_until([&] { return running_ == 0; })) << "a command never ended";
        bool drained = false;
        shell::post_to_main([&] { drained = true; });
        EXPECT_TRUE(pump_until([&] { return drained; })) << "the main thread's queue is stuck";
    }

    shell::AccessTable access_;
    std::unique_ptr<Bridge> bridge_;
    Page main_{}, other_{};
    std::uint64_t next_call_ = 0;
    std::map<std::pair<Page*, shell::CallNumber>, size_t> sends_;
    std::map<std::pair<Page*, shell::CallNumber>, std::vector<std::string>> answered_;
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
    // Another page's token is no token, and a call number our transport never gives is no
    // framing: the text as a whole is no message, answered without a number.
    const std::string nine = "9007199254740991";  // the largest a script counts exactly
    for (const std::string& framing :
         {other_.token + "\n1\n", main_.token + "\n", main_.token + "\n\n", main_.token + "\nx1\n",
          main_.token + "\n1x\n", main_.token + "\n-1\n", main_.token + "\n9007199254740992\n",
          main_.token + "\n00000000000000001\n"}) {
        SCOPED_TRACE(framing);
        EXPECT_EQ(answer(send(main_, framing + invoke_text(99, "echo"), false)),
                  reply(nullptr, false, "malformed message"));
    }
    EXPECT_EQ(plugin_calls_.load(), 0);
    bridge_->receive(main_, main_.token + "\n" + nine + "\n" + invoke_text(100, "echo"),
                     "murmelix-app://localhost/index.html");
    EXPECT_EQ(answer(Sent{&main_, std::stoull(nine), 0}), reply(100, true, json::object()));
}

TEST_F(BridgeTest, ALaneHeldByALongCommandHoldsUpOnlyItsOwnCalls) {
    const Sent slow = send(main_, invoke_text(1, "slow_held"));
    const Sent behind = send(main_, invoke_text(2, "slow_where"));
    // Answered in the order sent, within the quick lane.
    std::vector<Sent> quick;
    for (int i = 0; i < 20; ++i)
        quick.push_back(
            send(i % 2 ? other_ : main_, invoke_text(10 + i, "echo", std::to_string(i))));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answer(quick[i]), reply(10 + i, true, i));
    EXPECT_TRUE(answers(slow).empty());
    EXPECT_TRUE(answers(behind).empty());
    hold_.release();
    EXPECT_EQ(answer(slow), reply(1, true, "slow done"));
    EXPECT_EQ(answer(behind), reply(2, false, "Command slow_where not found"));
}

// A reply goes back by its call's number, once, on the main thread, whichever thread ends the
// call and whenever; a document that has gone (reloaded, or its window closed) gets none.
TEST_F(BridgeTest, RepliesGoOnceToTheDocumentThatAsked) {
    struct Case {
        const char* cmd;
        const char* value;
    };
    const Case cases[] = {
        {"answer_then_hold", "answered"},
        {"answer_from_task", "task done"},
        {"drop_after_hold", "the call ended without an answer"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        auto hold = call_hold_ = std::make_shared<Latch>();
        const Sent sent = send(main_, invoke_text(++id, c.cmd));
        hold->release();
        EXPECT_EQ(answer(sent), reply(id, std::string(c.cmd) != "drop_after_hold", c.value));
        settle();
        EXPECT_EQ(answers(sent).size(), 1u);
    }
    // Answered after the page has had another document: the reply is dropped, and the new
    // document's own calls are answered.
    const Sent before = send(main_, invoke_text(++id, "slow_held"));
    bridge_->document_changed(main_);
    const Sent after = send(main_, invoke_text(++id, "where"));
    EXPECT_EQ(answer(after), reply(id, true, "lane"));
    hold_.release();
    settle();
    EXPECT_TRUE(answers(before).empty()) << answers(before).front();
}

TEST_F(BridgeTest, ChannelMessagesArriveBeforeTheAnswerAndEndWithTheDocument) {
    const Sent sent = send(main_, invoke_text(1, "count", R"({"onEvent":{"__channel__":5}})"));
    EXPECT_EQ(answer(sent), reply(1, true, "counted"));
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
    ASSERT_EQ(listen(main_, 1, R"({"kind":"Any"})"), reply(1, true, 1));
    ASSERT_EQ(listen(other_, 2, R"({"kind":"Any"})"), reply(2, true, 1));
    EXPECT_EQ(answer(send(main_, invoke_text(3, "plugin:event|emit_to",
                                             R"({"target":"other","event":"e:x","payload":"b"})"))),
              reply(3, true, nullptr));
    EXPECT_EQ(answer(send(main_,
                          invoke_text(4, "plugin:event|emit", R"({"event":"e:x","payload":"a"})"))),
              reply(4, true, nullptr));
    auto event = [](int channel, const char* payload) {
        return event_message(channel, 1, "e:x", payload);
    };
    ASSERT_TRUE(pump_until([&] { return delivered_[&other_].size() == 2; }));
    EXPECT_EQ(delivered_[&other_], (std::vector<std::string>{event(2, "b"), event(2, "a")}));
    EXPECT_EQ(delivered_[&main_], (std::vector<std::string>{event(1, "a")}));
}

// A notice of start-up goes to the first listener for it on its page, however late that comes,
// and to no other.
TEST_F(BridgeTest, AHeldEventReachesTheFirstListenerOfItsPageOnce) {
    shell::send_when_listened("other", "e:held", "told");
    const std::string any = R"({"kind":"Any"})";
    ASSERT_EQ(listen(main_, 1, any, "e:held"), reply(1, true, 1));
    ASSERT_EQ(listen(other_, 2, any, "e:x"), reply(2, true, 1));
    EXPECT_TRUE(delivered_[&other_].empty());
    ASSERT_EQ(listen(other_, 3, any, "e:held"), reply(3, true, 2));
    ASSERT_EQ(listen(other_, 4, any, "e:held"), reply(4, true, 3));
    ASSERT_TRUE(pump_until([&] { return !delivered_[&other_].empty(); }));
    EXPECT_EQ(delivered_[&other_],
              (std::vector<std::string>{event_message(3, 2, "e:held", "told")}));
    EXPECT_TRUE(delivered_[&main_].empty());
}

}  // namespace
}  // namespace mx::test
