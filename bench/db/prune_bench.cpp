// The history prune at start on a large history: 91 361 of 100 000 rows older than the 30-day
// retention, each with its recording. The prune as the user waits for it (rows deleted, their
// recordings queued, then removed) against the bare work: a sqlite3 DELETE of the same rows and
// an unlink of each of their files; the same prune as the real program runs it at start, once
// its windows' pages have loaded (from its upkeep thread's start to the last recording gone);
// and the real program from exec to its tray icon registered with the panel, with that prune
// against the same history kept forever.
//
// Both sides start on the same file, warm in the page cache, with the same SQLite defaults and
// the same files in place. The bare DELETE's connection is open already and it knows the names
// of the files; the prune's time also holds what only the prune does: reading the retention, the
// cutoff, queueing the recordings' names in the deleting transaction and reading them back. The
// program's clock starts when its upkeep thread was made, as the kernel tells it. Each timed
// prune is paired with a bare run just before or just after it, and the targets are checked
// against the median of the pairs' ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_report.h"
#include "child_process.h"
#include "db/database.h"
#include "db/history_store.h"
#include "proc_files.h"
#include "tray_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
constexpr int kExpired = 91361;
constexpr auto kStartDeadline = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_seconds;

// The recording of row i (oldest first).
std::string recording_name(int i) { return std::to_string(1700000000000LL + i) + ".opus"; }
std::map<std::string, std::vector<double>> g_ratios;  // prune / bare DELETE, per pair
std::vector<double> g_start_ratios;                   // start with the prune / without, per pair

// A HOME of the benchmark's own, with the history built once and kept as a template.
struct History {
    fs::path home, data, audio, db, templ;

    History() {
        char pattern[] = "/tmp/murmelix-prune-bench-XXXXXX";
        home = ::mkdtemp(pattern);
        data = home / ".murmelix";
        audio = data / "audio";
        db = data / "murmelix.db";
        templ = home / "history.template.db";
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        build();
    }
    ~History() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    static void exec(sqlite3* c, const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg ? msg : "?");
            std::exit(1);
        }
    }

    void build() {
        { auto started = mx::try_init_database(); }  // the program's own schema and defaults
        sqlite3* c = nullptr;
        sqlite3_open(db.c_str(), &c);
        exec(c, "BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c,
                           "INSERT INTO history (raw_text, polished_text, source_app, audio_path, "
                           "created_at) VALUES (?1, ?1, 'Editor', ?2, datetime('now', ?3))",
                           -1, &st, nullptr);
        const std::string text =
            "A dictated paragraph of ordinary length, as a person speaks it into a mail or a note.";
        for (int i = 0; i < kRows; ++i) {
            const std::string name = recording_name(i);
            // Oldest first, as rows are stored: the expired ones have the low ids.
            const std::string age = i < kExpired ? "-40 days" : "-1 days";
            sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, age.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec(c, "COMMIT");
        exec(c, "UPDATE settings SET value = '30days' WHERE key = 'history_retention'");
        exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(c);
        fs::copy_file(db, templ, fs::copy_options::overwrite_existing);
    }

    // The history as built, every recording in place, with `retention`.
    void restore(const char* retention) {
        for (const char* companion : {"-wal", "-shm"}) fs::remove(db.string() + companion);
        fs::copy_file(templ, db, fs::copy_options::overwrite_existing);
        sqlite3* c = nullptr;
        sqlite3_open(db.c_str(), &c);
        exec(c, std::string("UPDATE settings SET value = '") + retention +
                    "' WHERE key = 'history_retention'");
        sqlite3_close(c);
        fs::create_directories(audio);
        for (int i = 0; i < kRows; ++i) {
            const fs::path f = audio / recording_name(i);
            int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, "OggS", 4);
                ::close(fd);
            }
        }
    }
};

History& history() {
    static History h;
    return h;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The bare work on the history as built: one DELETE of the expired rows, then their recordings
// unlinked one by one, names known in advance; in seconds, negative when it did not delete them
// all.
double bare_delete_once() {
    history().restore("30days");
    std::vector<std::string> names;
    for (int i = 0; i < kExpired; ++i) names.push_back(recording_name(i));
    sqlite3* c = nullptr;
    sqlite3_open(history().db.c_str(), &c);
    History::exec(c, "PRAGMA journal_mode=WAL");
    const int dir = ::open(history().audio.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto t0 = Clock::now();
    History::exec(c, "DELETE FROM history WHERE created_at < datetime('now', '-30 days')");
    const bool rows = sqlite3_changes(c) == kExpired;
    int unlinked = 0;
    for (const auto& name : names) unlinked += ::unlinkat(dir, name.c_str(), 0) == 0;
    const double s = since(t0);
    ::close(dir);
    sqlite3_close(c);
    return rows && unlinked == kExpired ? s : -1;
}

// A bare run (DELETE and unlinks) beside each timed prune, before it and after it in turn, so that
// both sides of a pair meet the same state of the disk: on a virtual disk the commit's writes swing
// by tens of milliseconds from one minute to the next, more than the difference measured.
struct BesidePrune {
    std::vector<double>& ratios;
    bool bare_first = ratios.size() % 2 == 0;
    double bare = -1;

    explicit BesidePrune(std::vector<double>& r) : ratios(r) {
        if (bare_first) bare = bare_delete_once();
    }
    // The pair's ratio, once the prune took `seconds`; false when the DELETE missed rows.
    bool done(double seconds) {
        if (!bare_first) bare = bare_delete_once();
        if (bare < 0) return false;
        ratios.push_back(seconds / bare);
        return true;
    }
};

// The prune as the user waits for it: the rows deleted and then their recordings removed.
void BM_PruneAtStart(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BesidePrune pair(g_ratios["prune"]);
        history().restore("30days");
        auto db = mx::try_init_database();
        if (!db) {
            state.SkipWithError(db.error().c_str());
            return;
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        mx::prune_history(**db);
        const double rows = since(t0);
        mx::remove_pruned_recordings(**db);
        const double s = since(t0);
        state.SetIterationTime(s);
        g_seconds["prune"].push_back(s);
        g_seconds["rows"].push_back(rows);
        g_seconds["removal"].push_back(s - rows);
        state.PauseTiming();
        db->reset();  // closed before the bare run puts the history back in place
        if (!fs::exists(history().audio / recording_name(kExpired)) ||
            fs::exists(history().audio / recording_name(kExpired - 1))) {
            state.SkipWithError("the prune removed other recordings than the expired ones");
            return;
        }
        if (!pair.done(s)) {
            state.SkipWithError("the bare DELETE missed rows or recordings");
            return;
        }
        state.ResumeTiming();
    }
}

void BM_BareDelete(benchmark::State& state) {
    for (auto _ : state) {
        const double s = bare_delete_once();
        if (s < 0) {
            state.SkipWithError("the DELETE missed rows or recordings");
            return;
        }
        state.SetIterationTime(s);
        g_seconds["delete"].push_back(s);
    }
}

// Exec to the tray item registered with the watcher; the process group is ended afterwards.
double start_until_tray(mx::test::TrayHost& host) {
    const size_t before = host.items().size();
    const auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(MURMELIX_PROGRAM, MURMELIX_PROGRAM, "--autostart", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    double s = -1;
    while (Clock::now() - t0 < kStartDeadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (host.items().size() > before) {
            s = since(t0);
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        g_usleep(500);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return s;
}

// The threads of `pid` named `name` (/proc/<pid>/task/<tid>/comm), among those not in `seen`;
// every thread looked at is added to `seen` once it has its name for good.
std::optional<pid_t> new_thread_named(pid_t pid, const std::string& name, std::set<pid_t>& seen) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
        if (tid <= 0 || seen.count(tid)) continue;
        const std::string comm =
            mx::bench::comm_name(tasks + "/" + e->d_name + "/comm").value_or("");
        if (comm == name) found = tid;
        // A thread still named for the program may not have named itself yet.
        if (comm != "murmelix") seen.insert(tid);
    }
    ::closedir(d);
    return found;
}

// When thread `tid` of `pid` was made, on the steady clock: the kernel keeps it in clock ticks
// since boot, so this is the start of the tick it began in, never later than its start.
std::optional<Clock::time_point> thread_began(pid_t pid, pid_t tid) {
    const auto fields = mx::bench::stat_fields("/proc/" + std::to_string(pid) + "/task/" +
                                               std::to_string(tid) + "/stat");
    // Field 22 is the start time; the state, field 3, comes first.
    if (fields.size() < 20) return std::nullopt;
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto now = Clock::now();
    const double ago = boot.tv_sec + boot.tv_nsec * 1e-9 -
                       std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ago));
}

// The real program started at login on the history with a 30-day retention: from the moment its
// upkeep thread was made (it begins with the prune, once the program's pages have loaded) to
// the last of the pruned rows' recordings removed. The thread's own start time is taken, not the
// moment this loop first sees it: on a busy machine the loop saw it up to a fifth of a second late.
void BM_PruneInTheProgram(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        BesidePrune pair(g_ratios["prune in the program"]);
        history().restore("30days");
        state.ResumeTiming();
        mx::test::ChildProcess program({.args = {"--autostart"}});
        std::set<pid_t> seen;
        std::optional<Clock::time_point> began;
        const auto deadline = Clock::now() + kStartDeadline;
        while (!began && Clock::now() < deadline && program.running()) {
            if (auto tid = new_thread_named(program.pid(), "data-upkeep", seen))
                began = thread_began(program.pid(), *tid);
            else
                ::usleep(200);
        }
        if (!began) {
            state.SkipWithError(("the upkeep thread never ran: " + program.err()).c_str());
            return;
        }
        // The recordings go in the rows' order: the newest of the expired ones goes last.
        const fs::path last = history().audio / recording_name(kExpired - 1);
        while (Clock::now() < deadline && program.running() && ::access(last.c_str(), F_OK) == 0)
            ::usleep(200);
        const double s = since(*began);
        if (::access(last.c_str(), F_OK) == 0 ||
            !program.wait_for_line("[history] Pruned 91361 expired rows", kStartDeadline)) {
            state.SkipWithError(("the program did not prune: " + program.err()).c_str());
            return;
        }
        state.SetIterationTime(s);
        g_seconds["prune in the program"].push_back(s);
        state.PauseTiming();
        ::kill(program.pid(), SIGKILL);
        program.wait_exit(std::chrono::seconds(30));
        if (!pair.done(s)) {
            state.SkipWithError("the bare DELETE missed rows or recordings");
            return;
        }
        state.ResumeTiming();
    }
}

// With and without the prune in pairs, so that both see the same machine, the pair's order
// alternating: the second start of a pair meets the disk the first one's kill left.
void BM_StartUpToTray(benchmark::State& state) {
    mx::test::TrayHost host;
    if (!host.owns_name()) {
        state.SkipWithError("the tray watcher's bus name is taken or there is no session bus");
        return;
    }
    for (auto _ : state) {
        double with = 0, without = 0;
        const bool prune_first = g_seconds["start 30days"].size() % 2 == 0;
        for (const char* retention :
             prune_first ? std::array{"30days", "forever"} : std::array{"forever", "30days"}) {
            state.PauseTiming();
            history().restore(retention);
            state.ResumeTiming();
            const double s = start_until_tray(host);
            if (s < 0) {
                state.SkipWithError("the program ended or never registered its tray icon");
                return;
            }
            g_seconds[std::string("start ") + retention].push_back(s);
            (std::string(retention) == "30days" ? with : without) = s;
        }
        g_start_ratios.push_back(with / without);
        state.SetIterationTime(with);
    }
}

BENCHMARK(BM_BareDelete)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneAtStart)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneInTheProgram)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpToTray)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

using mx::bench::spread;
using mx::bench::Spread;

void print(const char* what, const std::string& key) {
    const Spread s = spread(g_seconds[key]);
    std::printf("%-46s min %8.1f  median %8.1f  max %8.1f ms (%zu runs)\n", what, s.min * 1e3,
                s.median * 1e3, s.max * 1e3, g_seconds[key].size());
}

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        print("bare DELETE of the expired rows, files unlinked", "delete");
        print("prune: rows deleted, recordings removed", "prune");
        print("  of which the rows (recordings queued)", "rows");
        print("  of which the queued recordings removed", "removal");
        print("the same prune in the real program at start", "prune in the program");
        print("exec to tray, history kept forever", "start forever");
        print("exec to tray, 30-day prune", "start 30days");
        for (const auto& [key, ratios] : g_ratios) {
            const Spread s = spread(ratios);
            std::printf("%-46s min %8.2f  median %8.2f  max %8.2f x (%zu pairs)\n",
                        (key + " / the bare run beside it").c_str(), s.min, s.median, s.max,
                        ratios.size());
        }
        const Spread starts = spread(g_start_ratios);
        std::printf("%-46s min %8.2f  median %8.2f  max %8.2f x (%zu pairs)\n",
                    "exec to tray, with the prune / without", starts.min, starts.median, starts.max,
                    g_start_ratios.size());
        std::fflush(stdout);
        const double d = spread(g_seconds["delete"]).median;
        const double p = spread(g_seconds["prune"]).median;
        const double r = spread(g_seconds["prune in the program"]).median;
        const double f = spread(g_seconds["start forever"]).median;
        const double w = spread(g_seconds["start 30days"]).median;
        if (d > 0 && p > 0)
            mx::bench::report_text("prune vs the bare run on its own (ratio of medians)",
                                   fmt::format("{:.2f}x", p / d));
        if (d > 0 && r > 0)
            mx::bench::report_text(
                "prune in the program vs the bare run on its own (ratio of medians)",
                fmt::format("{:.2f}x", r / d));
        if (!g_ratios["prune"].empty())
            mx::bench::report(
                "prune of 91 361 of 100 000 rows and their recordings vs a bare DELETE and unlink "
                "(median of pairs)",
                spread(g_ratios["prune"]).median, "x", mx::bench::at_most(1.5));
        if (!g_ratios["prune in the program"].empty())
            mx::bench::report(
                "prune in the real program at start, recordings included, vs a bare DELETE and "
                "unlink (median of pairs)",
                spread(g_ratios["prune in the program"]).median, "x", mx::bench::at_most(1.5));
        if (f > 0 && w > 0)
            mx::bench::report_text("start-up with that prune vs without (ratio of medians)",
                                   fmt::format("{:.2f}x", w / f));
        if (!g_start_ratios.empty())
            mx::bench::report(
                "start-up (exec to tray) with that prune vs without (median of pairs)",
                spread(g_start_ratios).median, "x", mx::bench::at_most(1.3));
    });
}
