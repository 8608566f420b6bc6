// The real shell under Xvfb: the windows as created, their pages' transport to the bridge,
// events and channels end to end, the navigation policy, and what a page from another origin
// may do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/events.h"
#include "common/json.h"
#include "harness.h"
#include "shell/bridge.h"
#include "shell/gtk_windows.h"
#include "shell/page_window.h"
#include "shell/testing.h"
#include "shell/windows.h"
#include "test_support.h"

// Last: Xlib defines macros (Status) that clash with names above.
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

// A script that posts MESSAGE (a script value) straight to the message handler, as any page can,
// and gives the reply's text. It is for a page without our transport: the program answers
// through whatever such a page put in the transport's place.
std::string post_to_handler(const std::string& message) {
    return "await new Promise(resolve => { window.__MURMELIX_IPC__ = {answer: (n, text) => "
           "resolve(n === null ? text : `<answered as call ${n}>`)}; "
           "window.webkit.messageHandlers.murmelix.postMessage(" +
           message + "); })";
}

class ShellTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_test_app(); }
};

std::string invoke_js(const std::string& cmd, const std::string& args = "{}") {
    return "return await t.invoke(" + dump_json(json(cmd)) + ", " + args + ");";
}

json invoke(const std::string& cmd, const std::string& args = "{}",
            const char* label = "settings") {
    return json::parse(page_js(label, invoke_js(cmd, args)));
}

// X window id of our window `label`, from GDK itself.
std::string x_window(const std::string& label) {
    GtkWindow* w = shell::gtk_window_for(label);
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return g ? std::to_string(gdk_x11_window_get_xid(g)) : "";
}

std::string xprop(const std::string& id, const std::string& prop) {
    return run_command({"timeout", "10", "xprop", "-id", id, prop}).output;
}

std::string xwininfo(const std::string& id) {
    return run_command({"timeout", "10", "xwininfo", "-id", id}).output;
}

TEST_F(ShellTest, BothWindowsExistHiddenWithTheirProperties) {
    struct Expect {
        std::string role, title, size;
    };
    for (const auto& e : {Expect{"settings", "= \"Murmelix\"\n", "Width: 720\n  Height: 500"},
                          Expect{"recorder", "= \n", "Width: 300\n  Height: 80"}}) {
        SCOPED_TRACE(e.role);
        std::string id = x_window(e.role);
        ASSERT_FALSE(id.empty());
        std::string info = xwininfo(id);
        EXPECT_NE(info.find("Map State: IsUnMapped"), std::string::npos) << info;
        EXPECT_NE(info.find(e.size), std::string::npos) << info;
        EXPECT_NE(xprop(id, "_NET_WM_NAME").find(e.title), std::string::npos);
        // Motif hints: decorations flag set, no decorations.
        EXPECT_NE(xprop(id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos);
        // 32-bit visual for the transparent windows.
        EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    }
}

// Shows the window and returns its X id once it is mapped.
std::string show_and_wait(const std::string& label) {
    shell::window_show(label);
    std::string id = x_window(label);
    EXPECT_TRUE(pump_until([&] { return xwininfo(id).find("IsViewable") != std::string::npos; }));
    return id;
}

TEST_F(ShellTest, ShownRecorderStaysAboveOffTheTaskbarAndTakesNoFocus) {
    std::string id = show_and_wait("recorder");
    std::string state = xprop(id, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(xprop(id, "WM_HINTS").find("Client accepts input or input focus: False"),
              std::string::npos);
    shell::window_hide("recorder");

    std::string sid = show_and_wait("settings");
    std::string sstate = xprop(sid, "_NET_WM_STATE");
    EXPECT_EQ(sstate.find("_NET_WM_STATE_ABOVE"), std::string::npos) << sstate;
    EXPECT_EQ(sstate.find("SKIP_TASKBAR"), std::string::npos) << sstate;
    shell::window_hide("settings");
}

TEST_F(ShellTest, PagesFindTheirTransportWithTheirLabel) {
    EXPECT_EQ(page_js("settings", "return __MURMELIX_IPC__.label;"), "\"settings\"");
    EXPECT_EQ(page_js("recorder", "return __MURMELIX_IPC__.label;"), "\"recorder\"");
    // The page cannot swap the transport's functions for others.
    EXPECT_EQ(page_js("settings",
                      "try { __MURMELIX_IPC__.post = null; } catch (e) {} "
                      "try { __MURMELIX_IPC__.answer = null; } catch (e) {} "
                      "return [typeof __MURMELIX_IPC__.post, typeof __MURMELIX_IPC__.answer];"),
              R"(["function","function"])");
    // The handler itself answers nothing (its promise settles empty): replies come only
    // through the transport.
    EXPECT_EQ(page_js("settings",
                      "return (await window.webkit.messageHandlers.murmelix.postMessage('x')) "
                      "=== undefined;"),
              "true");
}

TEST_F(ShellTest, CallsGetOneAnswerEach) {
    struct Case {
        std::string cmd, args, expected;
    };
    const Case cases[] = {
        {"get_platform_key", "{}", R"({"ok":true,"value":"linux-x86_64"})"},
        {"check_accessibility_permission", "{\"x\": 1}", R"({"ok":true,"value":true})"},
        // An AppError arrives as the object with its one member.
        {"test_fail", "{}",
         R"({"ok":false,"value":{"message":"it failed: \"quoted\"\nnext line"}})"},
        // Decoding refusals are bare strings.
        {"set_setting", R"({"key": "hotkey"})",
         R"({"ok":false,"value":"invalid args `value` for command `set_setting`: command set_setting missing required key value"})"},
        {"set_setting", R"({"key": 5, "value": "x"})",
         R"({"ok":false,"value":"invalid args `key` for command `set_setting`: invalid type: integer `5`, expected a string"})"},
        {"get_settingsX", "{}", R"({"ok":false,"value":"Command get_settingsX not found"})"},
        {"Get_settings", "{}", R"({"ok":false,"value":"Command Get_settings not found"})"},
        {"", "{}", R"({"ok":false,"value":"Command  not found"})"},
        // Invalid UTF-8 in an answer is replaced, never thrown.
        {"test_bad_utf8", "{}",
         "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\"}"},
        {"test_drop", "{}", R"({"ok":false,"value":"the call ended without an answer"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args);
        EXPECT_EQ(page_js("settings",
                          "return await t.invoke(" + dump_json(json(c.cmd)) + ", " + c.args + ");"),
                  c.expected);
    }
}

TEST_F(ShellTest, SettingsCommandsReachTheStore) {
    EXPECT_EQ(invoke("set_setting", R"({"key": "language", "value": "de"})")["ok"], true);
    json all = invoke("get_settings");
    ASSERT_EQ(all["ok"], true) << all;
    EXPECT_EQ(all["value"]["language"], "de");
}

TEST_F(ShellTest, OwnCommandsRunOffTheMainThreadOneAtATimeInArrivalOrder) {
    EXPECT_EQ(invoke("test_on_main")["value"], false);
    // Later calls are shorter: still answered in the order they were sent.
    std::string order = page_js("settings", R"(
        const order = [];
        const calls = [60, 40, 20, 0].map((d, i) =>
            t.invoke("test_echo", {value: i, delayMs: d}).then(r => order.push(r.value)));
        await Promise.all(calls);
        return order;)");
    EXPECT_EQ(order, "[0,1,2,3]");
}

// Releases the held test commands however the test ends.
struct ReleaseHeld {
    ReleaseHeld() { hold_commands(); }
    ~ReleaseHeld() { release_held_commands(); }
};

TEST_F(ShellTest, ACommandThatMovesItsCallToATaskLeavesItsLaneFree) {
    ReleaseHeld held;
    EXPECT_EQ(page_js("settings", R"(
        window.order = [];
        t.invoke("test_task").then(r => window.order.push(r.value));
        window.order.push((await t.invoke("get_platform_key")).value);
        return window.order;)"),
              R"(["linux-x86_64"])");
    release_held_commands();
    EXPECT_TRUE(pump_until([] {
        return page_js("settings", "return window.order;", kPollJs) ==
               R"(["linux-x86_64","task done"])";
    }));
}

TEST_F(ShellTest, ADictationsCommandsAreAnsweredWhileALongCommandRuns) {
    ReleaseHeld held;
    const int holds = answered_holds();
    // test_hold waits in the general lane; the recorder's calls have a lane of their own.
    ASSERT_EQ(page_js("recorder", R"(
        window.held = "pending";
        t.invoke("test_hold").then(r => { window.held = r.value; });
        const quick = [];
        for (const cmd of ["get_settings", "reset_hotkey_state", "hide_recorder"])
            quick.push((await t.invoke(cmd)).ok);
        return quick.every(ok => ok) && window.held === "pending";)"),
              "true");
    release_held_commands();
    EXPECT_TRUE(pump_until([&] { return answered_holds() > holds; }));
    EXPECT_TRUE(pump_until(
        [] { return page_js("recorder", "return window.held;", kPollJs) == "\"released\""; }));
}

// Calls answered long after they were made reach the page, and the page goes on working. The
// program keeps nothing of WebKit's for a call, so how long one waits is nothing to WebKit: a
// reply object kept past WebKit's ten quiet seconds, when it lets go of the script context that
// object lived in, crashed the program.
TEST_F(ShellTest, CallsAnsweredLateLeaveThePagesWorking) {
    ReleaseHeld held;
    const int holds = answered_holds();
    ASSERT_EQ(page_js("recorder", R"(
        window.late = [];
        for (let i = 0; i < 30; ++i) t.invoke("test_hold").then(r => window.late.push(r.value));
        return 1;)"),
              "1");
    // Calls of other lanes come and go meanwhile.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(invoke("get_settings", "{}", "recorder")["ok"], true);
        EXPECT_EQ(invoke("plugin:app|version")["ok"], true);
    }
    EXPECT_EQ(page_js("recorder", "return window.late.length;"), "0");
    release_held_commands();
    ASSERT_TRUE(pump_until([&] { return answered_holds() >= holds + 30; }));
    EXPECT_TRUE(pump_until([] {
        return page_js("recorder",
                       "return window.late.length === 30 && "
                       "window.late.every(v => v === 'released');",
                       kPollJs) == "true";
    }));
    EXPECT_EQ(invoke("get_platform_key", "{}", "recorder")["value"], "linux-x86_64");
}

// Replies and events go into the page as script text: whatever they hold comes as it was, and
// nothing in them runs.
TEST_F(ShellTest, RepliesAndEventsComeAsTheyWereWhateverTheyHold) {
    const std::string values = R"JS([
        '"); window.escaped = true; ("', "'); window.escaped = true; ('", "\\", "\\\"",
        "\u2028\u2029", "</script><script>window.escaped = true</script>", "a\u0000b",
        "`${window.escaped = true}`", "\u{1F600}\u00e4", ""])JS";
    EXPECT_EQ(page_js("settings", "const values = " + values + R"JS(;
        const bad = [];
        for (const v of values) {
            const r = await t.invoke("test_echo", {value: v});
            if (!r.ok || r.value !== v) bad.push([v, r]);
        }
        window.heard = [];
        await t.listen("test:odd", m => window.heard.push(m.payload));
        for (const v of values) await t.invoke("plugin:event|emit", {event: "test:odd", payload: v});
        return {bad, escaped: window.escaped === true};)JS"),
              R"({"bad":[],"escaped":false})");
    EXPECT_TRUE(pump_until([&] {
        return page_js("settings", "return window.heard;", kPollJs) ==
               page_js("settings", "return " + values + ";", kPollJs);
    }));
}

// Many calls in quick succession, each answered with a text of its own, as the overlay's pages
// make them: each reply reaches the page with its text. Replies once made as script values of the
// program's own came without their text now and then, and the program crashed a little later
// (the recorder window test under load).
TEST_F(ShellTest, ManyRepliesWithTextsOfTheirOwnReachThePage) {
    // Generous: a loaded machine takes its time; a reply without its text shows at once.
    constexpr std::chrono::seconds kCallsDeadline{120};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Through the transport itself, so that a reply without its text shows as such.
        const std::string bad = page_js("settings", R"(
            const pad = "x".repeat(2000);
            const calls = [];
            for (let i = 0; i < 100; ++i) {
                const value = `reply ${Math.random()} ${i} ${pad}`;
                const id = 2 ** 30 + i;
                const m = JSON.stringify({kind: "invoke", id, cmd: "test_echo", args: {value}});
                calls.push(__MURMELIX_IPC__.post(m).then(
                    r => { try { return JSON.parse(r).value === value ? null : r; }
                           catch { return `reply without its text (${r})`; } },
                    e => `refused: ${e}`));
            }
            return (await Promise.all(calls)).filter(r => r !== null);)",
                                        kCallsDeadline);
        ASSERT_EQ(bad, "[]");
    }
    // A long reply, as a large history gives, comes whole.
    const std::string whole = page_js("settings", R"(
        const value = "0123456789\u00e4\u{1F600}".repeat(100000);
        const m = JSON.stringify({kind: "invoke", id: 2 ** 31, cmd: "test_echo", args: {value}});
        return JSON.parse(await __MURMELIX_IPC__.post(m)).value === value;)",
                                      kCallsDeadline);
    EXPECT_EQ(whole, "true");
    EXPECT_EQ(invoke("get_platform_key")["value"], "linux-x86_64");
}

TEST_F(ShellTest, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    std::string r = page_js("settings", R"(
        const got = [];
        const reply = await t.invoke("test_channel", {count: 50, onEvent: t.channel(m => got.push(m.n))});
        got.push(reply.value);
        return got;)");
    std::string expected = "[";
    for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
    expected += "\"done\"]";
    EXPECT_EQ(r, expected);
    EXPECT_EQ(
        page_js("settings", R"(return await t.invoke("test_channel", {count: 1, onEvent: 7});)"),
        R"({"ok":false,"value":"no channel"})");
}

TEST_F(ShellTest, EventsFromAWorkerThreadArriveInOrder) {
    const char* setup = R"(
        window.got = [];
        const a = await t.listen("test:tick", m => window.got.push(m.payload));
        const b = await t.listen("test:to", m => window.got.push(m.payload));
        return a.ok && b.ok;)";
    ASSERT_EQ(page_js("settings", setup), "true");
    ASSERT_EQ(page_js("recorder", setup), "true");
    ASSERT_EQ(invoke("test_emit", R"({"count": 200})")["ok"], true);
    auto count = [](const char* label) { return page_js(label, "return window.got.length;"); };
    ASSERT_TRUE(
        pump_until([&] { return count("settings") == "200" && count("recorder") == "201"; }));
    std::string expected = "[";
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + (i < 199 ? "," : "");
    EXPECT_EQ(page_js("settings", "return window.got;"), expected + "]");
    // emit_to reaches only its window; invalid UTF-8 in a payload is replaced.
    EXPECT_EQ(page_js("recorder", "return window.got;"),
              expected + ",\"recorder only\xEF\xBF\xBD\"]");
}

TEST_F(ShellTest, PagesEmitToEachOtherAndUnlisten) {
    ASSERT_EQ(page_js("recorder", R"(
        window.fromPage = [];
        const r = await t.listen("page:hello", m => window.fromPage.push(m.payload));
        window.helloId = r.value;
        return r.ok;)"),
              "true");
    EXPECT_EQ(
        invoke("plugin:event|emit_to", R"({"target": {"kind": "WebviewWindow", "label": "recorder"},
              "event": "page:hello", "payload": {"n": 1}})")["ok"],
        true);
    ASSERT_TRUE(
        pump_until([] { return page_js("recorder", "return window.fromPage.length;") == "1"; }));
    EXPECT_EQ(page_js("recorder",
                      "return (await t.invoke('plugin:event|unlisten', "
                      "{event: 'page:hello', eventId: window.helloId})).ok;"),
              "true");
    // Events arrive in the order emitted: once a later one has come, the earlier one would
    // have, had it still a listener.
    ASSERT_EQ(page_js("recorder", R"(
        window.marks = 0;
        return (await t.listen("page:mark", () => { window.marks += 1; })).ok;)"),
              "true");
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event": "page:hello", "payload": 2})")["ok"], true);
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event": "page:mark"})")["ok"], true);
    ASSERT_TRUE(pump_until([] { return page_js("recorder", "return window.marks;") == "1"; }));
    EXPECT_EQ(page_js("recorder", "return window.fromPage;"), R"([{"n":1}])");
    EXPECT_EQ(invoke("plugin:event|emit", R"({"event": "bad name!"})")["ok"], false);
}

TEST_F(ShellTest, AReloadDropsThePagesListeners) {
    ASSERT_EQ(page_js("recorder", "return (await t.listen('test:tick', () => {})).ok;"), "true");
    // A call still running when its page goes away is answered into the void, harmlessly.
    ReleaseHeld held;
    const int holds = answered_holds();
    page_js("recorder", "t.invoke('test_hold'); return true;");
    EXPECT_FALSE(shell::find_window("recorder")->listeners.empty());
    const auto before = shell::find_window("recorder")->generation.load();
    webkit_web_view_reload(shell::web_view_for("recorder"));
    ASSERT_TRUE(
        pump_until([&] { return shell::find_window("recorder")->generation.load() != before; }));
    ASSERT_TRUE(wait_for_test_page("recorder"));
    EXPECT_TRUE(shell::find_window("recorder")->listeners.empty());
    release_held_commands();
    ASSERT_TRUE(pump_until([&] { return answered_holds() > holds; }));
    EXPECT_EQ(json::parse(page_js("recorder", invoke_js("get_platform_key")))["value"],
              "linux-x86_64");
}

// Work held back for the pages runs once: at once when no page is loading, else when the last
// one has finished, or at its latest time when a page never finishes.
TEST_F(ShellTest, WorkWaitingForThePagesRunsOnceNoneIsLoading) {
    using namespace std::chrono_literals;
    shell::PageWindow* recorder = shell::find_window("recorder");
    ASSERT_TRUE(recorder);
    int at_once = 0;
    shell::when_pages_loaded([&] { ++at_once; }, 1h);
    EXPECT_EQ(at_once, 1);

    webkit_web_view_reload(recorder->view);
    ASSERT_TRUE(pump_until([&] { return recorder->loading; }));
    int loaded = 0;
    bool was_loading = true;
    shell::when_pages_loaded(
        [&] {
            ++loaded;
            was_loading = recorder->loading;
        },
        1h);
    EXPECT_EQ(loaded, 0);
    ASSERT_TRUE(pump_until([&] { return loaded > 0; })) << "the reload never finished";
    EXPECT_FALSE(was_loading);
    ASSERT_TRUE(wait_for_test_page("recorder"));

    // A load that never ends, as a page whose process keeps failing leaves it.
    recorder->loading = true;
    int latest = 0;
    shell::when_pages_loaded([&] { ++latest; }, 50ms);
    ASSERT_TRUE(pump_until([&] { return latest > 0; })) << "the latest time passed unheeded";
    recorder->loading = false;
    webkit_web_view_reload(recorder->view);
    ASSERT_TRUE(wait_for_test_page("recorder"));
    pump_for(200ms);
    EXPECT_EQ(at_once, 1);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(latest, 1);
}

TEST_F(ShellTest, AccessTableAtTheBridge) {
    struct Case {
        const char* cmd;
        const char* args;
        bool ok;
        const char* value;  // the refusal, or nullptr for any answer of the command itself
    };
    const Case cases[] = {
        {"plugin:window|is_visible", "{}", true, nullptr},
        {"plugin:window|set_title", "{}", false,
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:Window|is_visible", "{}", false,
         "Command plugin:Window|is_visible not allowed by ACL"},
        {"plugin:deep-link|get_current", "{}", false,
         "Command plugin:deep-link|get_current not allowed by ACL"},
        {"plugin:clipboard-manager|read_image", "{}", false,
         "Command plugin:clipboard-manager|read_image not allowed by ACL"},
        {"plugin:nothing|here", "{}", false, "Command plugin:nothing|here not allowed by ACL"},
        {"plugin:menu|new", "{}", false, "plugin:menu|new is not available"},
        {"plugin:opener|open_url", R"({"url": "file:///etc/passwd"})", false,
         "Not allowed to open url file:///etc/passwd"},
        {"plugin:opener|open_path", R"({"path": "/"})", false,
         "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:app|version", "{}", true, "1.0.19"},
    };
    for (const char* label : {"settings", "recorder"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(label) + " " + c.cmd);
            json r = invoke(c.cmd, c.args, label);
            EXPECT_EQ(r["ok"], c.ok) << r;
            if (c.value) {
                EXPECT_EQ(r["value"], c.value);
            }
        }
}

TEST_F(ShellTest, TheProductPagesRunUnderOurScheme) {
    for (auto [label, doc] : {std::pair("settings", "product-index.html"),
                              std::pair("recorder", "product-recorder.html")}) {
        SCOPED_TRACE(doc);
        webkit_web_view_load_uri(shell::web_view_for(label),
                                 (std::string("murmelix-app://localhost/") + doc).c_str());
        // The page modules (served with CORS under our scheme) render into #root.
        EXPECT_TRUE(pump_until([&] {
            return page_js(label,
                           "const r = document.getElementById('root'); "
                           "return !!r && r.childElementCount > 0 && document.styleSheets.length > "
                           "0;",
                           kPollJs) == "true";
        }));
        webkit_web_view_load_uri(
            shell::web_view_for(label),
            (std::string("murmelix-app://localhost/") +
             (std::string(label) == "settings" ? "index.html" : "recorder.html"))
                .c_str());
        ASSERT_TRUE(pump_until([&] {
            return page_js(label, "return location.pathname;", kPollJs).find("product") ==
                   std::string::npos;
        }));
        ASSERT_TRUE(wait_for_test_page(label));
    }
}

TEST_F(ShellTest, MalformedMessagesStillGetAnAnswerWithTheirId) {
    const auto malformed = [](const json& id) {
        return dump_json(json(shell::reply_text(id, false, "malformed message")));
    };
    // Through the page's own transport (its post gives the reply text).
    auto post = [](const std::string& js_text) {
        return page_js("settings", "return await __MURMELIX_IPC__.post(" + js_text + ");");
    };
    for (const char* bad :
         {"nonsense", R"({"kind": 5, "cmd": "x"})", R"({"kind": "invoke", "cmd": 5})", "[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(post(dump_json(json(bad))), malformed(nullptr));
    }
    EXPECT_EQ(post(R"('{"kind":"invoke","id":12,"cmd":5}')"), malformed(12));
    // A page's message a million levels deep, and an event payload of 10^5, are refused
    // unread; the shell goes on.
    EXPECT_EQ(post(R"('{"kind":"invoke","id":13,"cmd":"get_settings","args":' +
                   "[".repeat(1000000) + "]".repeat(1000000) + "}")"),
              malformed(13));
    EXPECT_EQ(post(R"('{"kind":"invoke","id":14,"cmd":"plugin:event|emit","args":{"event":"x",)"
                   R"("payload":' + "[".repeat(100000) + "]".repeat(100000) + "}}")"),
              malformed(14));
    EXPECT_EQ(invoke("get_platform_key")["value"], "linux-x86_64");
}

// Through the real transport, a page's message is read as strictly as all outside JSON: a NUL
// and what follows it, a byte-order mark, a name given twice are refused, and a repeated "cmd"
// or argument runs nothing.
TEST_F(ShellTest, PageMessagesAreReadStrictly) {
    const json saved = invoke("save_history", R"({"rawText": "kept", "polishedText": null,
                                                  "sourceApp": null, "audioPath": null})");
    ASSERT_EQ(saved["ok"], true) << saved;
    const std::string id = dump_json(saved["value"]);
    auto post = [](const std::string& js_text) {
        return page_js("settings", "return await __MURMELIX_IPC__.post(" + js_text + ");");
    };
    const auto malformed = [](const json& id) {
        return dump_json(json(shell::reply_text(id, false, "malformed message")));
    };
    EXPECT_EQ(post(R"('{"kind":"invoke","id":21,"cmd":"get_platform_key"}\0junk')"), malformed(21));
    EXPECT_EQ(post(R"('\uFEFF{"kind":"invoke","id":22,"cmd":"get_platform_key"}')"), malformed(22));
    EXPECT_EQ(post(R"('{"kind":"invoke","id":23,"cmd":"get_settings","cmd":"clear_history"}')"),
              malformed(23));
    EXPECT_EQ(post(R"('{"kind":"invoke","id":24,"cmd":"delete_history","args":{"id":-1,"id":)" +
                   id + R"(}}')"),
              malformed(24));
    const json rows = invoke("get_history", R"({"limit": 100, "offset": 0})");
    ASSERT_EQ(rows["ok"], true) << rows;
    bool kept = false;
    for (const auto& row : rows["value"]) kept = kept || row["id"] == saved["value"];
    EXPECT_TRUE(kept) << rows;
    EXPECT_EQ(post(R"('{"kind":"invoke","id":25,"cmd":"get_platform_key"}')"),
              dump_json(json(shell::reply_text(25, true, "linux-x86_64"))));
}

// A loopback HTTP server that answers every request with one small page.
class LoopbackServer {
  public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                ssize_t got = ::read(c, buf, sizeof buf);
                if (got > 0) requests_.fetch_add(1);
                const std::string body = "<html><body>remote</body></html>";
                std::string resp =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)!::write(c, resp.data(), resp.size());
                ::close(c);
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_.load(); }

  private:
    int fd_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(ShellTest, APageFromAnotherOriginCanCallNothing) {
    LoopbackServer server;
    shell::testing::allow_navigation(server.url("/remote"));
    shell::testing::load_uri("recorder", server.url("/remote"));
    ASSERT_TRUE(pump_until([&] {
        return page_js("recorder", "return document.body && document.body.textContent;", kPollJs) ==
               "\"remote\"";
    }));
    EXPECT_EQ(page_js("recorder", "return typeof window.__MURMELIX_IPC__;"), "\"undefined\"");
    for (const char* cmd : {"get_settings", "get_platform_key", "plugin:window|hide",
                            "plugin:event|listen", "plugin:app|version", "nonexistent"}) {
        SCOPED_TRACE(cmd);
        std::string msg = dump_json(json(dump_json(
            ordered_json{{"kind", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", json::object()}})));
        std::string r = page_js("recorder", "return JSON.parse(" + post_to_handler(msg) + ");");
        EXPECT_EQ(r, dump_json(ordered_json{
                         {"kind", "reply"},
                         {"id", 1},
                         {"ok", false},
                         {"value", std::string("Command ") + cmd + " not allowed by ACL"}}));
    }
    // Guessing the transport's framing gets nowhere either, nor does a message that is no text.
    for (const char* forged : {R"('0000\n{"kind":"invoke","id":2,"cmd":"get_settings","args":{}}')",
                               R"('0000\n2\n{"kind":"invoke","id":2,"cmd":"get_settings"}')",
                               R"({kind: "invoke", id: 2, cmd: "get_settings"})"}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(page_js("recorder", "return JSON.parse(" + post_to_handler(forged) + ");"),
                  shell::reply_text(nullptr, false, "malformed message"));
    }
    webkit_web_view_load_uri(shell::web_view_for("recorder"),
                             "murmelix-app://localhost/recorder.html");
    ASSERT_TRUE(wait_for_test_page("recorder"));
}

// Every navigation decision of a view, and those the shell let through: an emission hook
// sees each one before any handler, a handler connected after the shell's runs only when the
// shell's did not decide (let it through).
class PolicyWatch {
  public:
    explicit PolicyWatch(WebKitWebView* view) : view_(view) {
        signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0, on_emission, this, nullptr);
        handler_ = g_signal_connect(view, "decide-policy", G_CALLBACK(on_let_through), this);
    }
    ~PolicyWatch() {
        g_signal_remove_emission_hook(signal_, hook_);
        g_signal_handler_disconnect(view_, handler_);
    }
    void clear() { seen_.clear(), let_through_.clear(); }
    bool seen(const std::string& prefix) const { return any(seen_, prefix); }
    bool let_through(const std::string& prefix) const { return any(let_through_, prefix); }

  private:
    static bool any(const std::vector<std::string>& uris, const std::string& prefix) {
        for (const auto& u : uris)
            if (u.rfind(prefix, 0) == 0) return true;
        return false;
    }
    static const char* navigation_uri(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return nullptr;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(d));
        return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    }
    static gboolean on_emission(GSignalInvocationHint*, guint, const GValue* params, gpointer p) {
        auto* self = static_cast<PolicyWatch*>(p);
        if (g_value_get_object(&params[0]) != self->view_) return TRUE;
        auto* d = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
        auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
        if (const char* uri = navigation_uri(d, type)) self->seen_.emplace_back(uri);
        return TRUE;
    }
    static gboolean on_let_through(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer p) {
        if (const char* uri = navigation_uri(d, type))
            static_cast<PolicyWatch*>(p)->let_through_.emplace_back(uri);
        return FALSE;
    }

    WebKitWebView* view_;
    guint signal_ = 0;
    gulong hook_ = 0, handler_ = 0;
    std::vector<std::string> seen_, let_through_;
};

// The policy's table is in navigation_test.cpp; here it meets WebKit. (file: and data:
// addresses WebKit itself refuses to a page of ours before asking.)
TEST_F(ShellTest, NavigationAwayFromOurPagesIsBlocked) {
    LoopbackServer server;
    PolicyWatch watch(shell::web_view_for("settings"));
    page_js("settings",
            "location.href = " + dump_json(json(server.url("/away"))) + "; return true;");
    ASSERT_TRUE(pump_until([&] { return watch.seen(server.url("/away")); }))
        << "no navigation was decided";
    EXPECT_FALSE(watch.let_through(server.url("/away")));
    EXPECT_EQ(page_js("settings", "return location.href;"),
              "\"murmelix-app://localhost/index.html\"");
    // An iframe from elsewhere does not load either.
    watch.clear();
    page_js("settings", "const f = document.createElement('iframe'); f.src = " +
                            dump_json(json(server.url("/frame"))) +
                            "; document.body.appendChild(f); return true;");
    ASSERT_TRUE(pump_until([&] { return watch.seen(server.url("/frame")); }));
    EXPECT_FALSE(watch.let_through(server.url("/frame")));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(wait_for_test_page("settings"));
}

}  // namespace
}  // namespace mx::test
