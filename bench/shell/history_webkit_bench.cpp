// The history tab of the real settings page in WebKitGTK, the engine users have: the real shell
// runs in this process with the program's commands and a database of 100 000 stored dictations.
// The time from a "Load more" click to the frame that shows the new rows, for the second and the
// twentieth page, and what each loaded row adds to the settings page's web process. The click is
// timed in the page, by the same script as in Chromium.
//
// The memory is the settings web process's anonymous memory (Pss_Anon), each time after full
// collections of the page's garbage (a web extension of this benchmark's own asks JavaScriptCore
// for them), once it has held still for 15 s: what the rows still hold, not garbage waiting.
// The pages of the libraries do not count: they are shared with the program's other processes,
// and their share swings by tens of MB as those come and go.
//
// Two figures per run. The fresh web process: its first 20 pages also fill the engine's caches,
// compile code and grow the allocators' pools and the compositor's textures, which stay with the
// process once they have grown whatever the rows cost. The used page, the target's figure: after
// those 20 pages the tab is opened anew (its rows go with it) and 20 pages are loaded again; what
// that second pass added is what rows cost a settings page that has been in use, as the program's
// is (its web process lives as long as the program).
#include <dirent.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.h"
#include "common/json.h"
#include "db/database.h"
#include "harness.h"
#include "main_loop.h"
#include "proc_files.h"
#include "shell/gtk_windows.h"
#include "shell/windows.h"
#include "shell_in_process.h"
#include "test_support.h"

namespace {

using mx::json;
using namespace std::chrono_literals;

constexpr int kStored = 100000;
constexpr int kPages = 20;
constexpr int kRuns = 5;
constexpr int kPageSize = 30;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stored history, newest first a minute apart, as the Chromium benchmark's: every other
// entry polished, every third without a recording.
void store_history() {
    auto db = mx::try_init_database();  // the program's own schema and defaults
    if (!db) throw std::runtime_error(db.error());
    db->reset();
    auto path = mx::database_path();
    sqlite3* c = nullptr;
    if (!path || sqlite3_open(path->c_str(), &c) != SQLITE_OK)
        throw std::runtime_error("cannot open the database");
    auto exec = [&](const char* sql) {
        if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(c));
    };
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c,
                       "INSERT INTO history (raw_text, polished_text, source_app, audio_path, "
                       "created_at) VALUES (?1, ?2, 'editor', ?3, datetime('now', ?4))",
                       -1, &st, nullptr);
    for (int k = kStored - 1; k >= 0; --k) {  // oldest first, as rows are stored
        const std::string raw = fmt::format(
            "dictation number {}, a sentence of ordinary length that wraps in the narrow window",
            k);
        const std::string polished =
            fmt::format("Dictation number {}, a sentence of ordinary length that wraps.", k);
        const std::string audio = fmt::format("1765800{}.opus", k);
        const std::string age = fmt::format("-{} minutes", k);
        sqlite3_bind_text(st, 1, raw.c_str(), -1, SQLITE_TRANSIENT);
        if (k % 2)
            sqlite3_bind_null(st, 2);
        else
            sqlite3_bind_text(st, 2, polished.c_str(), -1, SQLITE_TRANSIENT);
        if (k % 3)
            sqlite3_bind_text(st, 3, audio.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 3);
        sqlite3_bind_text(st, 4, age.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
    exec(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_complete', 'true'), "
        "('autostart_initialized', 'true'), ('interface_language', 'en')");
    sqlite3_close(c);
}

// A field of /proc/<pid>/smaps_rollup, in KiB ("Pss", "Pss_Anon"); 0 for a process gone.
long rollup_kib(const std::string& pid, std::string_view field) {
    return static_cast<long>(
        mx::bench::proc_value("/proc/" + pid + "/smaps_rollup", field).value_or(0));
}

long pss_kib(const std::string& pid) { return rollup_kib(pid, "Pss"); }
long anon_kib(const std::string& pid) { return rollup_kib(pid, "Pss_Anon"); }

// The web process of the settings page: of this process's web processes (the recorder page's,
// and any that WebKit keeps ready for later), the one with the most memory by far.
std::string settings_web_process() {
    std::string found;
    long most = 0;
    const std::string self = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = mx::bench::stat_fields("/proc/" + pid + "/stat");
        if (fields.size() < 2 || fields[1] != self ||
            mx::bench::read_proc("/proc/" + pid + "/comm")
                    .value_or("")
                    .rfind("WebKitWebProces", 0) != 0)
            continue;
        if (const long kib = pss_kib(pid); kib > most) {
            most = kib;
            found = pid;
        }
    }
    ::closedir(d);
    return found;
}

json page(const std::string& js, std::chrono::milliseconds timeout = 120s) {
    const std::string text = mx::test::page_js("settings", js, timeout);
    json r = json::parse(text, nullptr, false);
    if (r.is_discarded()) throw std::runtime_error("the page answered " + text);
    return r;
}

// A full collection of the settings page's JavaScript heap, by the web extension that this
// benchmark gives its web processes (gc_web_extension.c); it answers once the collection is over.
void collect_garbage_once() {
    struct Answer {
        bool done = false;
        std::string error;
    };
    static Answer answer;  // outlives a late answer
    answer = {};
    webkit_web_view_send_message_to_page(
        mx::shell::web_view_for("settings"), webkit_user_message_new("gc", nullptr), nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            WebKitUserMessage* reply =
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (reply) g_object_unref(reply);
            if (error) {
                answer.error = error->message;
                g_error_free(error);
            }
            answer.done = true;
        },
        nullptr);
    if (!mx::test::pump_until([] { return answer.done; }, 60s))
        throw std::runtime_error("the page did not answer the garbage collection");
    if (!answer.error.empty())
        throw std::runtime_error("the page's garbage collection: " + answer.error);
}

// Collections a second apart until the web process's anonymous memory has held within 256 KiB
// for 15 s (at most two minutes), and the memory then. Memory is given back after a collection,
// and again by the web process's own timers some seconds after the page has gone quiet (about
// 10 s here): a figure taken before those would count what is about to go.
long settled_anon_kib(const std::string& web) {
    constexpr auto kHeldFor = 15s;
    long level = -1, now = 0;
    auto since = std::chrono::steady_clock::now();
    const auto started = since;
    while (std::chrono::steady_clock::now() - since < kHeldFor &&
           std::chrono::steady_clock::now() - started < 2min) {
        collect_garbage_once();
        mx::test::pump_for(1s);
        now = anon_kib(web);
        if (level < 0 || std::abs(now - level) >= 256) {
            level = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return now;
}

// Waits until the settings page's `condition` (a JS expression) holds, or throws `what` with the
// page's last answer and where it is. A loaded machine takes a while for a new web process.
void await_page(const std::string& condition, const char* what) {
    std::string last;
    if (!mx::test::pump_until(
            [&] {
                last =
                    mx::test::page_js("settings", "return " + condition + ";", mx::test::kPollJs);
                return last == "true";
            },
            120s))
        throw std::runtime_error(
            std::string(what) + " (the page answered " + last + "; at " +
            mx::test::page_js("settings", "return location.href + ' ' + document.readyState;",
                              mx::test::kPollJs) +
            ")");
}

const std::string kFirstPageShown = fmt::format(
    "document.querySelectorAll('[data-testid=history-entry]').length === {}", kPageSize);

// The product's settings page, freshly loaded in a web process of its own (memory that an earlier
// page left behind would blur the figures), on its history tab with the first page drawn.
void open_history_tab() {
    // The page before is marked, so that only the new one counts as ready.
    mx::test::page_js("settings", "window.benchOld = true; return true;", mx::test::kPollJs);
    webkit_web_view_terminate_web_process(mx::shell::web_view_for("settings"));
    webkit_web_view_load_uri(mx::shell::web_view_for("settings"),
                             "murmelix-app://localhost/product-index.html");
    await_page("!window.benchOld && !!document.querySelector('nav button[data-tab-id=history]')",
               "the settings page did not come up");
    page("document.querySelector('nav button[data-tab-id=history]').click(); return true;");
    await_page(kFirstPageShown, "the history tab did not show its first page");
}

// Another tab, then the history tab again: made anew, it shows its first page only.
void reopen_history_tab() {
    page("document.querySelector('nav button[data-tab-id=settings]').click(); return true;");
    await_page("!document.querySelector('[data-testid=history-list]')",
               "the history tab did not close");
    page("document.querySelector('nav button[data-tab-id=history]').click(); return true;");
    await_page(kFirstPageShown, "the history tab did not show its first page again");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* unit) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format("{:.1f} / {:.1f} / {:.1f}{}", *lo, median(v), *hi, unit);
}

}  // namespace

int main(int argc, char** argv) {
    if (!mx::bench::filter_runs(argc, argv, "history_tab_webkit")) return 0;
    try {
        mx::test::TempHome home;
        ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        // The pages painted as the program paints them (its main asks for this).
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        store_history();
        const std::string load_more = read_text(MURMELIX_WEB_BENCH_DIR "/history-load-more.js");
        if (load_more.empty()) throw std::runtime_error("history-load-more.js not found");

        mx::bench::start_shell_with_test_pages();
        mx::shell::window_show("settings");
        // For the web processes started from here on, the settings page's among them.
        webkit_web_context_set_web_extensions_directory(
            webkit_web_view_get_context(mx::shell::web_view_for("settings")),
            MURMELIX_GC_EXTENSION_DIR);

        // Clicks "Load more" 20 times; the milliseconds of each click.
        const auto load_pages = [&] {
            std::vector<double> ms;
            for (int p = 1; p <= kPages; ++p) {
                const json t = page(fmt::format("return await ({})({});", load_more, kPageSize));
                if (!t.is_number()) throw std::runtime_error("Load more: " + t.dump());
                ms.push_back(t.get<double>());
            }
            return ms;
        };
        constexpr double kLoaded = kPageSize * kPages;
        std::vector<double> first, second, last, per_row, per_row_fresh;
        for (int run = 0; run < kRuns; ++run) {
            open_history_tab();
            const std::string web = settings_web_process();
            const long fresh = settled_anon_kib(web);
            const std::vector<double> ms = load_pages();
            first.push_back(ms.front());
            second.push_back(ms[1]);
            last.push_back(ms.back());
            const long used = settled_anon_kib(web);
            per_row_fresh.push_back(double(used - fresh) / kLoaded);

            reopen_history_tab();
            const long before = settled_anon_kib(web);
            // The same clicks on the tab made anew: twice the samples for the page 20 / page 2
            // figure, whose single clicks a loaded machine delays by hundreds of ms now and then.
            const std::vector<double> again = load_pages();
            second.push_back(again[1]);
            last.push_back(again.back());
            const long after = settled_anon_kib(web);
            if (settings_web_process() != web)
                throw std::runtime_error("the settings page changed its web process");
            per_row.push_back(double(after - before) / kLoaded);
            std::printf(
                "run %d: page 1 %.1f ms, page 2 %.1f and %.1f ms, page %d %.1f and %.1f ms, %.1f "
                "KiB per row (fresh web process: %.1f KiB)\n",
                run + 1, first.back(), second[second.size() - 2], second.back(), kPages,
                last[last.size() - 2], last.back(), per_row.back(), per_row_fresh.back());
            std::fflush(stdout);
        }

        using mx::bench::report_text;
        report_text("history tab in WebKitGTK: click to drawn, page 1 (min / median / max)",
                    spread(first, " ms"));
        report_text(
            fmt::format("history tab in WebKitGTK: click to drawn, page {} (min / median / max)",
                        kPages),
            spread(last, " ms"));
        // The first click also runs code for the first time and stays slower whatever the rows
        // cost: the twentieth is held against the second.
        report_text(fmt::format("history tab in WebKitGTK: page {} / page 1 (median)", kPages),
                    fmt::format("{:.2f}x", median(last) / median(first)));
        mx::bench::report(
            fmt::format("history tab in WebKitGTK: page {} / page 2 (median)", kPages),
            median(last) / median(second), "x", mx::bench::at_most(1.2));
        report_text(
            "history tab in WebKitGTK: anonymous memory per loaded row, fresh web process (min / "
            "median / max)",
            spread(per_row_fresh, " KiB"));
        report_text(
            "history tab in WebKitGTK: anonymous memory per loaded row, used page (min / median / "
            "max)",
            spread(per_row, " KiB"));
        mx::bench::report(
            "history tab in WebKitGTK: anonymous memory per loaded row, used page (median)",
            median(per_row), " KiB", mx::bench::at_most(20));
        std::fflush(stdout);
        std::quick_exit(0);  // the shell's threads are still alive
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_history_webkit: %s\n", e.what());
        mx::bench::report_failure(std::string("history tab in WebKitGTK: ") + e.what());
        std::fflush(stdout);
        std::quick_exit(1);
    }
}
