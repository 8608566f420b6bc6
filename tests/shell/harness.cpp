/*
 * Starts the program inside the test process with the test pages laid over the product's embedded
 * files, and with a dispatcher that answers test-only commands before handing every other name to
 * the program's own. test_hold and test_task wait on one shared gate that hold_commands closes and
 * release_held_commands opens, so a test can keep calls pending and later count the answered
 * holds. page_js runs a script body in a window's web view and turns the main loop until the
 * result or a deadline, giving back the page's JSON text or a marker such as "<timeout>".
 * start_test_app acts only on its first call, and returns once setup is done and both the settings
 * and recorder pages expose `t`.
 */
#include "harness.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/events.h"
#include "lib/commands.h"
#include "lib/run.h"
#include "shell/app.h"
#include "shell/gtk_windows.h"
#include "shell/main_thread.h"
#include "web_process_fault.h"

namespace mx::shell {
// The test pages, whose paths win over the product's in combined_assets.
extern const EmbeddedAssets kTestPages;
}

namespace mx::test {
namespace {

using shell::CommandCall;

// Test pages first; every other product file stays reachable under its own path.
const shell::EmbeddedAssets* combined_assets() {
    // Static, so it is built only once and outlives the EmbeddedAssets that points into its data;
    // a product file whose path a test page also has is left out.
    static std::vector<shell::AssetFile> files = [] {
        std::vector<shell::AssetFile> v(shell::kTestPages.files,
                                        shell::kTestPages.files + shell::kTestPages.count);
        for (size_t i = 0; i < shell::kProductAssets.count; ++i)
            if (!shell::find_asset(shell::kTestPages, shell::kProductAssets.files[i].path))
                v.push_back(shell::kProductAssets.files[i]);
        // The product's documents stay reachable under other names.
        for (auto [name, path] : {std::pair("/product-index.html", "/index.html"),
                                  std::pair("/product-recorder.html", "/recorder.html")})
            if (const auto* f = shell::find_asset(shell::kProductAssets, path))
                v.push_back({name, f->data, f->size});
        return v;
    }();
    // The script hashes stay the product's own, whatever files the test pages replace.
    static shell::EmbeddedAssets a{files.data(), files.size(), shell::kProductAssets.script_hashes};
    return &a;
}

// The gate is open (released true) from the start, so test_hold and test_task answer at once
// unless a test has called hold_commands.
struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool released = true;
};
Held& held() {
    static auto* h = new Held;  // lane threads may still wait on it at exit
    return *h;
}
// Counts test_hold calls that passed the gate and were answered; answered_holds reads it.
std::atomic<int> g_holds{0};

// Returns true when a test command took the call; any other name goes to command_dispatch, whose
// result is returned.
bool test_dispatch(CommandCall& c) {
    const json& a = c.args;
    if (c.name == "test_fail") {
        // The quote and the newline make the error text need escaping on its way to the page.
        c.reply->reject(error_to_json("it failed: \"quoted\"\nnext line"));
    } else if (c.name == "test_on_main") {
        c.reply->resolve(shell::on_main_thread());
    } else if (c.name == "test_echo") {
        // delayMs defaults to 0 and value to JSON null when they are absent.
        std::this_thread::sleep_for(std::chrono::milliseconds(a.value("delayMs", 0)));
        c.reply->resolve(a.value("value", json()));
    } else if (c.name == "test_hold") {
        std::unique_lock<std::mutex> lk(held().m);
        // wait drops the lock while asleep and checks released again on each wake-up, so a
        // spurious wake cannot let the call through.
        held().cv.wait(lk, [] { return held().released; });
        c.reply->resolve("released");
        // Counted after the reply, so answered_holds rises only once the answer has gone out.
        g_holds.fetch_add(1);
    } else if (c.name == "test_emit") {
        int n = a.value("count", 0);
        // Emitted from another thread and joined before replying, so every event has been sent
        // before the command answers; the last event goes only to the recorder, and its 0xFF byte
        // is never valid UTF-8.
        std::thread([n] {
            for (int i = 0; i < n; ++i) emit_event("test:tick", i);
            emit_event_to("recorder", "test:to", std::string("recorder only\xff"));
        }).join();
        c.reply->resolve(nullptr);
    } else if (c.name == "test_channel") {
        // With no open_channel callback, or when the callback yields nothing, the call is
        // rejected.
        auto ch = c.open_channel ? c.open_channel(a.value("onEvent", json())) : std::nullopt;
        if (!ch) {
            c.reply->reject("no channel");
        } else {
            for (int i = 0; i < a.value("count", 0); ++i) ch->send(ordered_json{{"n", i}});
            c.reply->resolve("done");
        }
    } else if (c.name == "test_bad_utf8") {
        // The literal is split so that "b" is not read as part of the \xfe escape; 0xFF and 0xFE
        // are never valid UTF-8.
        c.reply->resolve(
            std::string("a\xff\xfe"
                        "b"));
    } else if (c.name == "test_task") {
        // Answered later from a task of its own, as a download is, once held commands go.
        std::thread([reply = c.reply] {
            // The thread holds its own copy of the reply pointer, so it can answer long after the
            // dispatcher has returned.
            std::unique_lock<std::mutex> lk(held().m);
            held().cv.wait(lk, [] { return held().released; });
            reply->resolve("task done");
        }).detach();
    } else if (c.name == "test_drop") {
        // Never answered by the command: the shell answers when the call is dropped.
    } else {
        return command_dispatch(c);
    }
    return true;
}

// done turns true only in on_js_done, after text has been written.
struct JsResult {
    bool done = false;
    std::string text;
};

void on_js_done(GObject* src, GAsyncResult* res, gpointer data) {
    // Owned by the call: page_js may have given up on it already.
    std::unique_ptr<std::shared_ptr<JsResult>> owner(static_cast<std::shared_ptr<JsResult>*>(data));
    JsResult* r = owner->get();
    GError* error = nullptr;
    JSCValue* v =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
    // On failure v is null; the text becomes a "<js error: …>" marker, with "?" when no error was
    // set.
    if (!v) {
        r->text = std::string("<js error: ") + (error ? error->message : "?") + ">";
        g_clear_error(&error);
    } else {
        // A string result, which page_js's wrapper produces, is taken as it is; any other value is
        // serialised to JSON with no indentation, and a null string becomes "null".
        char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
        r->text = s ? s : "null";
        g_free(s);
        g_object_unref(v);
    }
    r->done = true;
}

}  // namespace

const shell::EmbeddedAssets* test_assets() { return combined_assets(); }

// From now on, test_hold and test_task calls that reach the gate wait until release_held_commands.
void hold_commands() {
    std::lock_guard<std::mutex> g(held().m);
    held().released = false;
}

void release_held_commands() {
    std::lock_guard<std::mutex> g(held().m);
    held().released = true;
    // notify_all wakes every waiter, and each one checks released for itself.
    held().cv.notify_all();
}

int answered_holds() { return g_holds.load(); }

std::string page_js(std::string_view label, const std::string& body,
                    std::chrono::milliseconds timeout) {
    WebKitWebView* view = shell::web_view_for(label);
    if (!view) return "<no view>";
    // The callback gets a heap copy of the shared pointer, so the result stays alive even when the
    // deadline passes first.
    auto r = std::make_shared<JsResult>();
    // Serialised in the page, so that member order survives.
    const std::string wrapped = "const v = await (async () => {" + body +
                                "})(); return v === undefined ? 'null' : JSON.stringify(v);";
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_js_done,
                                                   new std::shared_ptr<JsResult>(r));
    // The main loop sleeps until the answer or the deadline, as the program's own loop does, so
    // a page's timings include no polling interval of the test's.
    struct Deadline {
        bool passed = false;
        guint source = 0;
    } deadline;
    deadline.source = g_timeout_add(
        static_cast<guint>(timeout.count()),
        [](gpointer d) -> gboolean {
            static_cast<Deadline*>(d)->passed = true;
            // A one-shot source: after it fires, GLib has already removed it.
            return G_SOURCE_REMOVE;
        },
        &deadline);
    while (!r->done && !deadline.passed) g_main_context_iteration(nullptr, TRUE);
    // Deadline lives on this stack frame, so a source that has not fired must be removed before
    // returning.
    if (!deadline.passed) g_source_remove(deadline.source);
    // The callback still owns its copy of r and fills it in later, unseen.
    if (!r->done) return "<timeout>";
    return r->text;
}

json page_value(std::string_view label, const std::string& body) {
    const std::string text = page_js(label, body, kPollJs);
    json r = json::parse(text, nullptr, false);
    // Text that is not JSON, such as "<timeout>" or "<no view>", comes back as a JSON string
    // instead of being discarded.
    return r.is_discarded() ? json(text) : r;
}

bool wait_for_test_page(std::string_view label) {
    // True once the page has defined window.t as an object, within pump_until's bound.
    return pump_until(
        [&] { return page_js(label, "return typeof window.t === 'object';", kPollJs) == "true"; });
}

void start_test_app() {
    // Later calls return at once, so each suite may call it.
    static bool started = false;
    if (started) return;
    started = true;
    note_web_process_start_faults();
    // As if started at login: the setup hook keeps the settings window hidden on a fresh HOME.
    static char arg0[] = "murmelix", arg1[] = "--autostart";
    static char* argv[] = {arg0, arg1, nullptr};
    set_program_args(2, argv);
    RunOptions o = default_run_options();
    o.assets = *combined_assets();
    o.dispatcher = test_dispatch;
    // With run_loop false, run_with returns, and the waits below turn the loop.
    o.run_loop = false;
    run_with(std::move(o));
    // Setup first, then both pages' test objects; their results are not checked here.
    pump_until([] { return shell::setup_done(); });
    wait_for_test_page("settings");
    wait_for_test_page("recorder");
}

}  // namespace mx::test
