// The real program (`murmelix`) against a bare GTK + WebKitGTK program on the same pages, in
// interleaved pairs: start to both pages loaded, memory as PSS of the program and its web
// processes (shared pages counted once), and CPU while idle. Then dictations after a start:
// the time from the shortcut's press to the capture stream at the sound server, for the first
// one right after a start, the first after a minute of idle and later ones; the CPU and wake-ups
// while idle after a dictation against idle before it, and the memory after five spoken
// dictations, each pasted into a field, against the bare program's.
// Then the web processes' CPU time during a local transcription, as a share of whisper's own,
// with the generated models in the catalogue's places. Runs inside scripts/testenv (X server,
// microphone, sound server).
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "child_process.h"
#include "config/models_config.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "desktop_session.h"
#include "fixtures.h"
#include "main_loop.h"
#include "microphone.h"
#include "model_manager/model_manager.h"
#include "proc_files.h"
#include "sound_server.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
#include "x11_windows.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mx::bench::spread;
using mx::test::ChildProcess;

// As long as the tests wait: a start of the program, or of its pages' web processes and their
// start-up calls, on a machine loaded far beyond its cores takes a minute now and then; a
// window or a dictation's step, half that.
constexpr std::chrono::milliseconds kStartLimit = mx::test::kServerStartLimit;
constexpr std::chrono::milliseconds kStepLimit = mx::test::kWindowWaitLimit;

using mx::bench::waited;

// ---- The process tree, as /proc shows it ----------------------------------------------------

using mx::bench::descendants;
using mx::bench::proc_value;
using mx::bench::stat_fields;

// CPU seconds (user + system) of a process with all its threads, ended ones included, or of
// one thread (`/proc/<pid>/task/<tid>/stat`).
double cpu_seconds(const std::string& stat_path) {
    const auto f = stat_fields(stat_path);
    if (f.size() < 13) return 0;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
}
double process_cpu(pid_t pid) { return cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }
double main_thread_cpu(pid_t pid) {
    const std::string p = std::to_string(pid);
    return cpu_seconds("/proc/" + p + "/task/" + p + "/stat");
}

double tree_cpu(pid_t root) {
    double total = process_cpu(root);
    for (pid_t p : descendants(root)) total += process_cpu(p);
    return total;
}

// A process gone meanwhile counts as none.
double pss_kib(pid_t pid) {
    return proc_value("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss").value_or(0);
}

double tree_pss_mib(pid_t root) {
    double total = pss_kib(root);
    for (pid_t p : descendants(root)) total += pss_kib(p);
    return total / 1024.0;
}

// Resident anonymous memory of a process, in MiB.
double anon_mib(pid_t pid) {
    return proc_value("/proc/" + std::to_string(pid) + "/status", "RssAnon").value_or(0) / 1024.0;
}

bool gone(pid_t pid) {
    const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    return f.empty() || f[0] == "Z";
}

// Ends the child and waits until the processes it started have gone too, so they do not
// weigh on the next measurement.
void end_tree(ChildProcess& child) {
    const auto rest = descendants(child.pid());
    child.kill(SIGKILL);
    child.wait_exit(30s);
    mx::test::wait_until([&] { return std::all_of(rest.begin(), rest.end(), gone); }, 30s);
}

// ---- The program's home ----------------------------------------------------------------------

bool store_settings(const std::vector<std::pair<std::string, std::string>>& settings,
                    std::string* error) {
    auto opened = mx::try_init_database();
    if (!opened) {
        *error = opened.error();
        return false;
    }
    for (const auto& [k, v] : settings) {
        if (auto r = mx::set_setting(**opened, k, v); !r) {
            *error = k + ": " + r.error();
            return false;
        }
    }
    return true;
}

// ---- Start-up, memory and idle CPU in interleaved pairs --------------------------------------

struct Start {
    double seconds = 0;
    double pss_mib = 0;
    double idle_cpu_ms_per_s = 0;
};

constexpr auto kSettle = 1s;  // both pages drawn and their start-up calls answered
constexpr auto kIdleWindow = 3s;

// Memory once settled, then the CPU of the whole tree over an idle window.
void measure_settled(pid_t root, Start& s) {
    std::this_thread::sleep_for(kSettle);
    s.pss_mib = tree_pss_mib(root);
    const double before = tree_cpu(root);
    std::this_thread::sleep_for(kIdleWindow);
    s.idle_cpu_ms_per_s =
        (tree_cpu(root) - before) * 1000.0 / std::chrono::duration<double>(kIdleWindow).count();
}

// The bare program prints "ready" once both pages have loaded.
std::optional<Start> start_bare(std::string* error) {
    Start s;
    const auto t0 = Clock::now();
    ChildProcess bare({.executable = MURMELIX_BASELINE, .args = {MURMELIX_PAGES_DIR}});
    if (!bare.wait_for_line("ready", kStartLimit)) {
        *error = "the bare program did not say \"ready\" (both pages loaded) within " +
                 waited(kStartLimit) + ": " + bare.err();
        return std::nullopt;
    }
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    measure_settled(bare.pid(), s);
    end_tree(bare);
    return s;
}

// The first open of a folder, as the kernel reports it.
class FolderOpen {
  public:
    explicit FolderOpen(const mx::fs::path& folder)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderOpen() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderOpen(const FolderOpen&) = delete;
    FolderOpen& operator=(const FolderOpen&) = delete;
    bool watching() const { return fd_ >= 0; }

    std::optional<Clock::time_point> wait(std::chrono::milliseconds timeout) const {
        const auto end = Clock::now() + timeout;
        for (auto left = timeout; left.count() > 0;
             left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                const auto at = Clock::now();
                alignas(inotify_event) char buf[4096];
                if (::read(fd_, buf, sizeof buf) > 0) return at;
            }
        }
        return std::nullopt;
    }

  private:
    int fd_;
};

// The program waits for its windows' pages to load (at most kUpkeepLatest) before its data
// folder upkeep, which opens the audio folder: that open is the moment both pages have loaded,
// the point where the bare program says "ready".
constexpr auto kUpkeepLatest = 10s;

// The real program, started at login after onboarding: both windows hidden, as the bare
// program's, timed to both pages loaded.
std::optional<Start> start_program(std::string* error) {
    mx::test::TempHome home;
    if (!store_settings({{"onboarding_complete", "true"}}, error)) return std::nullopt;
    const auto audio = home.path() / ".murmelix" / "audio";
    mx::fs::create_directories(audio);
    mx::fs::permissions(audio, mx::fs::perms::owner_all, mx::fs::perm_options::replace);
    const FolderOpen upkeep(audio);
    if (!upkeep.watching()) {
        *error = "the audio folder cannot be watched";
        return std::nullopt;
    }
    const auto config = home.path() / ".config";
    const auto entry = config / "autostart" / "murmelix.desktop";
    Start s;
    const auto t0 = Clock::now();
    ChildProcess program({.args = {"--autostart"}, .env = {"XDG_CONFIG_HOME=" + config.string()}});
    const auto loaded = upkeep.wait(kStartLimit);
    if (!loaded) {
        *error =
            "the program's data folder upkeep (run once both pages have loaded) did not "
            "open the audio folder within " +
            waited(kStartLimit) + ": " + program.err();
        return std::nullopt;
    }
    // Later than this after the exec, the upkeep may have run on its own deadline with a page
    // still loading: that open does not time the pages' load.
    if (*loaded - t0 >= kUpkeepLatest) {
        *error = fmt::format(
            "the audio folder was opened {:.1f} s after the exec, past the upkeep's {} s deadline: "
            "it no longer tells when the pages loaded; {}",
            std::chrono::duration<double>(*loaded - t0).count(), kUpkeepLatest.count(),
            program.err());
        return std::nullopt;
    }
    s.seconds = std::chrono::duration<double>(*loaded - t0).count();
    // Settled once the settings page's start-up has run too (the launch-at-login entry written
    // is its first step on a first start).
    if (!mx::test::wait_until([&] { return mx::fs::exists(entry); }, kStartLimit, 2ms)) {
        *error = "the settings page's start-up did not write the launch-at-login entry within " +
                 waited(kStartLimit) + ": " + program.err();
        return std::nullopt;
    }
    if (mx::test::windows_with_roles(program.pid(), {"settings", "recorder"}).size() != 2) {
        *error = "the program has not both windows: " + program.err();
        return std::nullopt;
    }
    measure_settled(program.pid(), s);
    end_tree(program);
    return s;
}

std::vector<std::pair<Start, Start>> g_pairs;  // (bare, program)

void BM_StartInPairs(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        std::optional<Start> bare, ours;
        // Alternating which goes first, so neither always meets a warmer cache.
        if (g_pairs.size() % 2 == 0) {
            bare = start_bare(&error);
            if (bare) ours = start_program(&error);
        } else {
            ours = start_program(&error);
            if (ours) bare = start_bare(&error);
        }
        if (!bare || !ours) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(ours->seconds);
        g_pairs.emplace_back(*bare, *ours);
    }
}
BENCHMARK(BM_StartInPairs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- Dictations after a start: press to capture, and idle before and after ------------------

// CPU time and wake-ups of every thread of the process tree, as the scheduler counts them (in
// nanoseconds and voluntary context switches: finer than the clock ticks of /proc/<pid>/stat).
struct ThreadCount {
    std::string name;  // the process's and the thread's names
    double ns = 0;
    double wakeups = 0;
};
using ThreadCounts = std::map<std::string, ThreadCount>;  // by "pid/tid"

ThreadCounts thread_counts(pid_t root) {
    ThreadCounts out;
    std::vector<pid_t> tree = descendants(root);
    tree.push_back(root);
    for (pid_t p : tree) {
        const std::string task = "/proc/" + std::to_string(p) + "/task";
        const auto process = mx::bench::comm_name("/proc/" + std::to_string(p) + "/comm");
        DIR* d = opendir(task.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = task + "/" + e->d_name;
            // A thread that ended meanwhile is left out, as one that ended before the walk.
            const auto sched = mx::bench::read_proc(dir + "/schedstat");
            const auto wakeups = proc_value(dir + "/status", "voluntary_ctxt_switches");
            const auto thread = mx::bench::comm_name(dir + "/comm");
            if (!sched || !wakeups || !process || !thread) continue;
            out[std::to_string(p) + "/" + e->d_name] = {*process + "/" + *thread,
                                                        std::atof(sched->c_str()), *wakeups};
        }
        closedir(d);
    }
    return out;
}

struct Idle {
    double cpu_ms_per_s = 0;
    double wakeups_per_s = 0;
    std::string busiest;  // the threads that took the most CPU, so a rise shows its cause
};

// A whole period of the web processes' memory check: every 30 s each one walks its own memory
// map for some milliseconds, the larger the process the longer. A shorter window held that walk
// or not as its start happened to fall: the window 15 s after a start never did, one after a
// dictation often, and "after" came out at three times "before" from the window's phase alone.
constexpr auto kQuietWindow = 30s;
// Idle is measured this long after the program's last work (its start, or a dictation's end),
// the same time after either: a start keeps the pages busy for about ten seconds after they
// have drawn (their start-up calls, the script engines' first collections, thread pools
// winding down), a dictation for a few.
constexpr auto kQuietAfter = 15s;

// The tree left alone: its threads' CPU and wake-ups per second over the window (a thread begun
// meanwhile counts from its start, one ended meanwhile not at all).
Idle idle_window(pid_t root) {
    std::this_thread::sleep_for(kQuietAfter);
    const ThreadCounts before = thread_counts(root);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kQuietWindow);
    const ThreadCounts after = thread_counts(root);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Idle idle;
    std::vector<std::pair<double, std::string>> by_cpu;
    for (const auto& [id, counts] : after) {
        const auto was = before.find(id);
        const ThreadCount base = was == before.end() ? ThreadCount{} : was->second;
        const double cpu = (counts.ns - base.ns) / 1e6 / secs;
        idle.cpu_ms_per_s += cpu;
        idle.wakeups_per_s += (counts.wakeups - base.wakeups) / secs;
        by_cpu.emplace_back(cpu, counts.name);
    }
    std::sort(by_cpu.rbegin(), by_cpu.rend());
    for (size_t i = 0; i < by_cpu.size() && i < 4; ++i)
        idle.busiest +=
            fmt::format("{}{} {:.2f}", i ? ", " : "", by_cpu[i].second, by_cpu[i].first);
    return idle;
}

// The tree's memory once it has held within 1 MiB for 15 s (at most a minute): the web
// processes give memory back on timers of their own some seconds after their pages go quiet.
// PSS shares the pages of libraries with every process that maps them, other programs' web
// processes on this machine included, so it moves with what else runs; anonymous memory is the
// tree's own and holds still.
struct Memory {
    double pss_mib = 0;
    double anon_mib = 0;                   // the program and its web processes
    std::map<pid_t, double> web_anon_mib;  // each web process
};
Memory settled_memory(pid_t root) {
    constexpr auto kHeldFor = 15s;
    double level = tree_pss_mib(root);
    auto since = Clock::now();
    for (const auto started = since;
         Clock::now() - since < kHeldFor && Clock::now() - started < 1min;) {
        std::this_thread::sleep_for(1s);
        if (const double now = tree_pss_mib(root); std::abs(now - level) >= 1.0) {
            level = now;
            since = Clock::now();
        }
    }
    Memory m{tree_pss_mib(root), anon_mib(root), {}};
    for (pid_t p : descendants(root)) m.anon_mib += m.web_anon_mib[p] = anon_mib(p);
    return m;
}

struct Bare {
    Idle idle;
    Memory memory;
};

std::optional<Bare> bare_idle(std::string* error) {
    ChildProcess bare({.executable = MURMELIX_BASELINE, .args = {MURMELIX_PAGES_DIR}});
    if (!bare.wait_for_line("ready", kStartLimit)) {
        *error = "the bare program did not say \"ready\" (both pages loaded) within " +
                 waited(kStartLimit) + ": " + bare.err();
        return std::nullopt;
    }
    Bare b{idle_window(bare.pid()), settled_memory(bare.pid())};
    end_tree(bare);
    return b;
}

struct AfterStart {
    Idle bare, before, after;
    double first_ms = 0;
    std::vector<double> later_ms;
    Memory bare_memory, memory_before, memory_after;  // after kDictations
};
std::vector<AfterStart> g_after_start;

// Dictations after a start, the first one included; the memory is read after the last.
constexpr int kDictations = 5;

// The overlay has hidden for good: a dictation's phases follow one another with the window
// hidden between them for moments only (a notice shown after the done phase, say).
bool overlay_gone(const std::string& recorder, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    auto hidden_since = Clock::now();
    while (Clock::now() < end) {
        if (mx::test::window_viewable(recorder))
            hidden_since = Clock::now();
        else if (Clock::now() - hidden_since >= 1s)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

constexpr const char* kNotHeard =
    "[hotkeys] The dictation shortcut was pressed while the recorder page cannot hear it";

// One dictation as a person makes it: the shortcut pressed (Control, Shift, Space, held a
// moment), a second of silence, pressed again. Answers the time from the press to the
// program's capture stream running at the sound server, once the overlay has hidden again
// (a silent recording leaves nothing to transcribe) and the capture has closed. A press the
// program logs as not heard (its recorder page not listening yet) sets `*not_heard`.
std::optional<double> silent_dictation(ChildProcess& program, mx::test::CaptureWatch& watch,
                                       const std::string& recorder, std::string* error,
                                       bool* not_heard = nullptr) {
    const std::vector<unsigned long> shortcut = {XK_Control_L, XK_Shift_L, XK_space};
    mx::test::wait_mic_idle();
    const size_t unheard = program.count_lines(kNotHeard);
    const auto pressed = mx::test::press_chord(shortcut, 150ms);
    if (!pressed) {
        *error = "no X display";
        return std::nullopt;
    }
    std::optional<Clock::time_point> capturing;
    for (const auto end = Clock::now() + kStepLimit; !capturing && Clock::now() < end;) {
        capturing = watch.wait_running(*pressed, 100ms);
        if (!capturing && not_heard && program.count_lines(kNotHeard) > unheard) {
            *not_heard = true;
            *error = "the press was not heard";
            return std::nullopt;
        }
    }
    if (!capturing) {
        *error = "no capture stream ran at the sound server within " + waited(kStepLimit) +
                 " of the press: " + watch.error() + "\n" + program.err();
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    mx::test::press_chord(shortcut, 150ms);
    if (!watch.wait_closed(kStepLimit)) {
        *error = "the capture stream did not close within " + waited(kStepLimit) +
                 " of the second press: " + program.err();
        return std::nullopt;
    }
    if (!overlay_gone(recorder, kStepLimit)) {
        *error = "the overlay did not hide for good within " + waited(kStepLimit) +
                 " of the capture's end: " + program.err();
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*capturing - *pressed).count();
}

// The program started as at login after onboarding, with the web service as the source (a
// silent recording never reaches it; with `service`, a user signed in to that stand-in), once
// both pages have run their start-up: the settings page has written the launch-at-login entry and
// the shortcuts are in place.
struct Started {
    mx::test::TempHome home;
    std::optional<ChildProcess> program;
    std::string recorder;
    std::optional<mx::test::CaptureWatch> watch;
};
bool start_for_dictation(Started& s, std::string* error,
                         const mx::test::StandIn* service = nullptr) {
    std::vector<std::pair<std::string, std::string>> settings = {
        {"onboarding_complete", "true"}, {"api_base_url", "http://127.0.0.1:9"}};
    if (service) {
        settings[1].second = service->base_url();
        settings.emplace_back("auth_token", "tok-memory");
    }
    if (!store_settings(settings, error)) return false;
    const auto config = s.home.path() / ".config";
    const auto entry = config / "autostart" / "murmelix.desktop";
    s.program.emplace(mx::test::ChildOptions{.args = {"--autostart"},
                                             .env = {"XDG_CONFIG_HOME=" + config.string()}});
    if (!mx::test::wait_until([&] { return mx::fs::exists(entry); }, kStartLimit)) {
        *error = "the settings page's start-up did not write the launch-at-login entry within " +
                 waited(kStartLimit) + ": " + s.program->err();
        return false;
    }
    if (!s.program->wait_for_line("[hotkeys] Registered", kStartLimit)) {
        *error = "the program did not register its shortcuts within " + waited(kStartLimit) + ": " +
                 s.program->err();
        return false;
    }
    s.recorder = mx::test::window_with_role(s.program->pid(), "recorder");
    s.watch.emplace(s.program->pid());
    if (s.recorder.empty() || !s.watch->error().empty()) {
        *error = "no recorder window, or no sound server: " + s.watch->error();
        return false;
    }
    return true;
}

// What the stand-in service answers every spoken dictation with, and the program pastes.
const std::string kDictated = "Ein Satz, diktiert und eingefügt.";

// A person's dictations: a field of this process to paste into, with the keyboard, and a
// sentence spoken into the microphone; the stand-in service turns each recording into
// kDictated.
struct Speaking {
    mx::test::TempDir dir;
    mx::test::StandIn service;
    std::optional<mx::test::TargetWindow> field;
    std::string speech;
};

bool start_speaking(Speaking& s, std::string* error) {
    static const bool gtk = [] {
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    if (!gtk) {
        *error = "GTK did not start on the display";
        return false;
    }
    s.service.script(
        "POST /api/v1/dictate",
        mx::json::array(
            {{{"body",
               {{"raw_text", "ein satz diktiert"}, {"final_text", kDictated}, {"language", "de"}}},
              {"repeat", -1}}}));
    s.speech = mx::test::say(s.dir, "this sentence is dictated and pasted");
    if (s.speech.empty()) {
        *error = "espeak-ng made no speech";
        return false;
    }
    s.field.emplace();
    return true;
}

// One dictation as a person makes it: the shortcut pressed with the field in front, a sentence
// spoken, pressed again, and the text pasted into the field. Answers the time from the press to
// the capture stream running at the sound server, once the overlay has hidden again.
std::optional<double> spoken_dictation(ChildProcess& program, mx::test::CaptureWatch& watch,
                                       const std::string& recorder, Speaking& speaking,
                                       std::string* error) {
    const std::vector<unsigned long> shortcut = {XK_Control_L, XK_Shift_L, XK_space};
    mx::test::wait_mic_idle();
    speaking.field->clear();
    if (!speaking.field->focus()) {
        *error = "the field to paste into did not get the keyboard within " + waited(kStepLimit);
        return std::nullopt;
    }
    const auto pressed = mx::test::press_chord(shortcut, 150ms);
    if (!pressed) {
        *error = "no X display";
        return std::nullopt;
    }
    const auto capturing = watch.wait_running(*pressed, kStepLimit);
    if (!capturing) {
        *error = "no capture stream ran at the sound server within " + waited(kStepLimit) +
                 " of the press: " + watch.error() + "\n" + program.err();
        return std::nullopt;
    }
    mx::test::speak(speaking.speech);
    mx::test::wait_mic_idle();
    mx::test::press_chord(shortcut, 150ms);
    if (!mx::test::pump_until([&] { return speaking.field->text() == kDictated; }, kStepLimit)) {
        *error = "the field did not get the dictated text within " + waited(kStepLimit) +
                 " of the second press (it holds \"" + speaking.field->text() +
                 "\"): " + program.err();
        return std::nullopt;
    }
    if (!overlay_gone(recorder, kStepLimit)) {
        *error = "the overlay did not hide for good within " + waited(kStepLimit) +
                 " of the paste: " + program.err();
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*capturing - *pressed).count();
}

struct FirstAfterStart {
    double ms = 0;
    int not_heard = 0;             // presses before the recorder page listened
    std::vector<double> later_ms;  // the dictations after it, in the same run
};
// Dictations after the first one of a start, for the comparison with it.
constexpr int kLaterAfterFirst = 3;
std::vector<FirstAfterStart> g_first_after_start;

// The first dictation right after a start, as when the user dictates as soon as the program is
// up (pressed again a moment later while the recorder page does not listen yet), then a few more
// in the same run, which the first is held against.
void BM_FirstDictationAfterStart(benchmark::State& state) {
    if (mx::test::mic_input().empty()) {
        state.SkipWithError("run inside scripts/testenv (the microphone)");
        return;
    }
    for (auto _ : state) {
        std::string error;
        Started started;
        if (!start_for_dictation(started, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        FirstAfterStart first;
        std::optional<double> ms;
        // Pressed again until the recorder page hears it, for as long as a page may take to start.
        const auto give_up = Clock::now() + kStartLimit;
        for (bool not_heard = true; !ms && not_heard;) {
            not_heard = false;
            ms = silent_dictation(*started.program, *started.watch, started.recorder, &error,
                                  &not_heard);
            if (not_heard) {
                ++first.not_heard;
                if (Clock::now() >= give_up) {
                    error = fmt::format(
                        "the recorder page did not hear the shortcut within {} of the start ({} "
                        "presses): {}",
                        waited(kStartLimit), first.not_heard, started.program->err());
                    break;
                }
                std::this_thread::sleep_for(500ms);
            }
        }
        if (!ms) {
            state.SkipWithError(error.c_str());
            return;
        }
        first.ms = *ms;
        state.SetIterationTime(first.ms / 1000.0);
        for (int i = 0; i < kLaterAfterFirst; ++i) {
            auto later =
                silent_dictation(*started.program, *started.watch, started.recorder, &error);
            if (!later) {
                state.SkipWithError(error.c_str());
                return;
            }
            first.later_ms.push_back(*later);
        }
        g_first_after_start.push_back(first);
        end_tree(*started.program);
    }
}
BENCHMARK(BM_FirstDictationAfterStart)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Idle and memory before the first dictation, the first spoken dictation, idle after it, then
// the others, and the memory after the last; the bare program's idle and memory beside it, before
// or after in turn.
std::optional<AfterStart> dictations_after_start(bool bare_first, std::string* error) {
    AfterStart run;
    const auto run_bare = [&] {
        auto bare = bare_idle(error);
        if (!bare) return false;
        run.bare = bare->idle;
        run.bare_memory = bare->memory;
        return true;
    };
    if (bare_first && !run_bare()) return std::nullopt;
    {
        Speaking speaking;
        if (!start_speaking(speaking, error)) return std::nullopt;
        Started started;
        if (!start_for_dictation(started, error, &speaking.service)) return std::nullopt;
        ChildProcess& program = *started.program;
        run.before = idle_window(program.pid());
        run.memory_before = settled_memory(program.pid());
        auto first = spoken_dictation(program, *started.watch, started.recorder, speaking, error);
        if (!first) return std::nullopt;
        run.first_ms = *first;
        run.after = idle_window(program.pid());
        for (int i = 1; i < kDictations; ++i) {
            auto later =
                spoken_dictation(program, *started.watch, started.recorder, speaking, error);
            if (!later) return std::nullopt;
            run.later_ms.push_back(*later);
        }
        run.memory_after = settled_memory(program.pid());
        end_tree(program);
    }
    if (!bare_first && !run_bare()) return std::nullopt;
    return run;
}

void BM_DictationsAfterStart(benchmark::State& state) {
    if (mx::test::mic_input().empty()) {
        state.SkipWithError("run inside scripts/testenv (the microphone)");
        return;
    }
    for (auto _ : state) {
        std::string error;
        auto run = dictations_after_start(g_after_start.size() % 2 == 0, &error);
        if (!run) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(run->first_ms / 1000.0);
        g_after_start.push_back(std::move(*run));
    }
}
BENCHMARK(BM_DictationsAfterStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- The web processes during a local transcription ------------------------------------------

constexpr size_t kSpeechBytes = 10 * 16000 * 2;  // 10 s of s16le 16 kHz mono

struct TranscriptionCpu {
    double whisper_s = 0;  // the program's threads but its GTK main thread
    double web_s = 0;      // every process the program started
    double wall_s = 0;
};
std::vector<TranscriptionCpu> g_transcriptions;

bool press_dictation_shortcut() {
    return mx::test::run_command({"xdotool", "keydown", "ctrl+shift+space", "keyup", "space",
                                  "keyup", "shift", "keyup", "ctrl"})
               .exit_code == 0;
}

// Local models in the catalogue's places, the local sources chosen, the program started and
// both models loaded; then each iteration dictates 10 s of speech and measures from the stop
// to the end of the transcription (the worker's "[perf] dictation (local)" line).
void BM_LocalTranscriptionWebCpu(benchmark::State& state) {
    if (mx::test::mic_input().empty()) {
        state.SkipWithError("run inside scripts/testenv (the microphone)");
        return;
    }
    mx::test::TempHome home;
    mx::test::TempDir dir;
    std::string error;
    if (!store_settings({{"onboarding_complete", "true"},
                         {"autostart_initialized", "true"},
                         {"language", "en"},
                         {"asr_source", "local"},
                         {"polish_source", "local"},
                         {"api_base_url", "http://127.0.0.1:9"}},
                        &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const mx::ModelsConfig catalogue = mx::load_models_config();
    auto speech_model = mx::model_path(catalogue.asr.model_id, catalogue.asr.model_file);
    auto polish_model = mx::model_path(catalogue.polish.model_id, catalogue.polish.model_file);
    if (!speech_model || !polish_model) {
        state.SkipWithError("no models folder");
        return;
    }
    for (const auto& [from, to] :
         {std::pair{mx::test::fixture_path(mx::test::kWhisperTiny), *speech_model},
          {mx::test::fixture_path(mx::test::kGgufEos), *polish_model}}) {
        mx::fs::create_directories(to.parent_path());
        mx::fs::copy_file(from, to);
    }
    std::string speech = mx::test::say(
        dir,
        "this is a longer dictation that keeps on going for a while so that the local "
        "model has ten full seconds of speech to transcribe while the overlay shows its "
        "progress and the web processes are watched");
    if (speech.empty()) {
        state.SkipWithError("espeak-ng made no speech");
        return;
    }
    while (speech.size() < kSpeechBytes) speech += speech;
    speech.resize(kSpeechBytes);

    ChildProcess program({.args = {"--autostart"}});
    const pid_t pid = program.pid();
    // The settings page loads both models at start; the polishing model, loaded last, is mapped.
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    if (!program.wait_for_line("[hotkeys] Registered", kStartLimit)) {
        state.SkipWithError(("the program did not register its shortcuts within " +
                             waited(kStartLimit) + ": " + program.err())
                                .c_str());
        return;
    }
    if (!mx::test::wait_until(
            [&] {
                return mx::bench::read_proc(maps).value_or("").find(polish_model->string()) !=
                       std::string::npos;
            },
            kStartLimit)) {
        state.SkipWithError(("the settings page's start-up did not load the local models (the "
                             "polishing model mapped) within " +
                             waited(kStartLimit) + ": " + program.err())
                                .c_str());
        return;
    }
    const std::string recorder = mx::test::window_with_role(pid, "recorder");
    const auto done_line = [](const std::string& l) {
        return l.find("[perf] dictation (local)") != std::string::npos;
    };

    for (auto _ : state) {
        mx::test::wait_mic_idle();
        const size_t before = program.err_lines().size();
        const auto new_done = [&] {
            const auto lines = program.err_lines();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                               done_line);
        };
        // Pressed again while the recorder page says it did not hear it (still starting).
        bool shown = false;
        for (const auto give_up = Clock::now() + kStartLimit; !shown && Clock::now() < give_up;) {
            const size_t unheard = program.count_lines(kNotHeard);
            if (!press_dictation_shortcut()) break;
            mx::test::wait_until(
                [&] {
                    shown = mx::test::window_viewable(recorder);
                    return shown || program.count_lines(kNotHeard) > unheard;
                },
                kStepLimit);
            if (!shown && program.count_lines(kNotHeard) == unheard) break;
        }
        if (!shown) {
            state.SkipWithError(("the overlay did not show within " + waited(kStepLimit) +
                                 " of the shortcut: " + program.err())
                                    .c_str());
            return;
        }
        mx::test::speak(speech);
        mx::test::wait_mic_idle();

        const double web0 = [&] {
            double t = 0;
            for (pid_t p : descendants(pid)) t += process_cpu(p);
            return t;
        }();
        const double whisper0 = process_cpu(pid) - main_thread_cpu(pid);
        const auto t0 = Clock::now();
        if (!press_dictation_shortcut() || !mx::test::wait_until(new_done, kStartLimit, 2ms)) {
            state.SkipWithError(("the worker did not log the local dictation's end within " +
                                 waited(kStartLimit) + " of the stop: " + program.err())
                                    .c_str());
            return;
        }
        TranscriptionCpu m;
        m.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
        for (pid_t p : descendants(pid)) m.web_s += process_cpu(p);
        m.web_s -= web0;
        m.whisper_s = process_cpu(pid) - main_thread_cpu(pid) - whisper0;
        state.SetIterationTime(m.wall_s);
        g_transcriptions.push_back(m);
        // The overlay finishes (polish, paste, its last phase) and hides before the next one.
        if (!overlay_gone(recorder, kStepLimit)) {
            state.SkipWithError(("the overlay did not hide for good within " + waited(kStepLimit) +
                                 " of the transcription: " + program.err())
                                    .c_str());
            return;
        }
    }
    end_tree(program);
}
BENCHMARK(BM_LocalTranscriptionWebCpu)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void print_spread(const char* what, const mx::bench::Spread& s, const char* unit) {
    std::printf("%s: min %.3f, median %.3f, max %.3f%s\n", what, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        if (!g_pairs.empty()) {
            std::vector<double> bare_t, ours_t, bare_m, ours_m, bare_c, ours_c, rt, rm;
            for (const auto& [b, o] : g_pairs) {
                bare_t.push_back(b.seconds);
                ours_t.push_back(o.seconds);
                bare_m.push_back(b.pss_mib);
                ours_m.push_back(o.pss_mib);
                bare_c.push_back(b.idle_cpu_ms_per_s);
                ours_c.push_back(o.idle_cpu_ms_per_s);
                rt.push_back(o.seconds / b.seconds);
                rm.push_back(o.pss_mib / b.pss_mib);
            }
            print_spread("start, bare program", spread(bare_t), " s");
            print_spread("start, murmelix", spread(ours_t), " s");
            print_spread("PSS, bare program and its web processes", spread(bare_m), " MiB");
            print_spread("PSS, murmelix and its web processes", spread(ours_m), " MiB");
            print_spread("idle CPU, bare program", spread(bare_c), " ms/s");
            print_spread("idle CPU, murmelix", spread(ours_c), " ms/s");
            print_spread("start ratio per pair", spread(rt), "x");
            print_spread("PSS ratio per pair", spread(rm), "x");
            std::fflush(stdout);
            mx::bench::report(
                "start to both pages loaded vs bare GTK + WebKitGTK program (median of pairs)",
                spread(rt).median, "x", mx::bench::at_most(1.2));
            mx::bench::report(
                "PSS of the program and its web processes 1 s after the start vs the bare program",
                spread(rm).median, "x", mx::bench::at_most(1.5));
            mx::bench::report_text(
                "idle CPU of the program and its web processes vs the bare program (medians)",
                fmt::format("{:.1f} vs {:.1f} ms/s", spread(ours_c).median, spread(bare_c).median));
        }
        if (!g_first_after_start.empty()) {
            std::vector<double> ms, later;
            std::string not_heard;
            for (const auto& f : g_first_after_start) {
                ms.push_back(f.ms);
                later.insert(later.end(), f.later_ms.begin(), f.later_ms.end());
                not_heard += fmt::format(" {}", f.not_heard);
            }
            print_spread("press to capture, first dictation right after a start", spread(ms),
                         " ms");
            print_spread("press to capture, the dictations after it", spread(later), " ms");
            std::printf("presses not heard before it, per start:%s\n", not_heard.c_str());
            std::fflush(stdout);
            mx::bench::report("press to capture at the sound server, first dictation after a start",
                              spread(ms).median, " ms", mx::bench::below(100), 0);
            mx::bench::report(
                "press to capture, first dictation after a start vs the later ones (medians)",
                spread(ms).median / spread(later).median, "x", mx::bench::at_most(1.5));
        }
        if (!g_after_start.empty()) {
            std::vector<double> first, later;
            std::vector<double> cpu_bare, cpu_before, cpu_after, wake_bare, wake_before, wake_after;
            for (const auto& r : g_after_start) {
                first.push_back(r.first_ms);
                later.insert(later.end(), r.later_ms.begin(), r.later_ms.end());
                cpu_bare.push_back(r.bare.cpu_ms_per_s);
                cpu_before.push_back(r.before.cpu_ms_per_s);
                cpu_after.push_back(r.after.cpu_ms_per_s);
                wake_bare.push_back(r.bare.wakeups_per_s);
                wake_before.push_back(r.before.wakeups_per_s);
                wake_after.push_back(r.after.wakeups_per_s);
            }
            print_spread("press to capture, first dictation after a minute of idle", spread(first),
                         " ms");
            print_spread("press to capture, later dictations", spread(later), " ms");
            print_spread("idle CPU, bare program", spread(cpu_bare), " ms/s");
            print_spread("idle CPU, murmelix before its first dictation", spread(cpu_before),
                         " ms/s");
            print_spread("idle CPU, murmelix after a dictation", spread(cpu_after), " ms/s");
            print_spread("idle wake-ups, bare program", spread(wake_bare), "/s");
            print_spread("idle wake-ups, murmelix before its first dictation", spread(wake_before),
                         "/s");
            print_spread("idle wake-ups, murmelix after a dictation", spread(wake_after), "/s");
            for (const auto& r : g_after_start)
                std::printf(
                    "busiest threads idle (ms/s): before the first dictation: %s; after "
                    "it: %s\n",
                    r.before.busiest.c_str(), r.after.busiest.c_str());
            std::vector<double> pss_bare, pss_before, pss_after, pss_ratio, anon_ratio;
            for (const auto& r : g_after_start) {
                pss_bare.push_back(r.bare_memory.pss_mib);
                pss_before.push_back(r.memory_before.pss_mib);
                pss_after.push_back(r.memory_after.pss_mib);
                pss_ratio.push_back(r.memory_after.pss_mib / r.bare_memory.pss_mib);
                anon_ratio.push_back(r.memory_after.anon_mib / r.bare_memory.anon_mib);
                std::printf(
                    "anonymous memory, bare program %.1f, murmelix before %.1f, after %.1f MiB\n",
                    r.bare_memory.anon_mib, r.memory_before.anon_mib, r.memory_after.anon_mib);
            }
            print_spread("PSS, bare program", spread(pss_bare), " MiB");
            print_spread("PSS, murmelix before its first dictation", spread(pss_before), " MiB");
            print_spread("PSS, murmelix after its dictations", spread(pss_after), " MiB");
            print_spread("PSS after the dictations vs the bare program", spread(pss_ratio), "x");
            print_spread("anonymous memory after the dictations vs the bare program",
                         spread(anon_ratio), "x");
            // Each web process's anonymous memory before the first dictation and after the last,
            // so the one that grows shows (the recorder page's).
            for (const auto& r : g_after_start) {
                std::string line = "anonymous memory of the web processes, before → after:";
                for (const auto& [pid, after] : r.memory_after.web_anon_mib) {
                    const auto was = r.memory_before.web_anon_mib.find(pid);
                    line += was == r.memory_before.web_anon_mib.end()
                                ? fmt::format(" (new) → {:.1f}", after)
                                : fmt::format(" {:.1f} → {:.1f}", was->second, after);
                }
                std::printf("%s MiB\n", line.c_str());
            }
            std::fflush(stdout);
            mx::bench::report(
                "press to capture at the sound server, first dictation after a minute of idle",
                spread(first).median, " ms", mx::bench::below(100), 0);
            mx::bench::report("press to capture at the sound server, later dictations",
                              spread(later).median, " ms", mx::bench::below(100), 0);
            // Medians first, then their ratio: a start can be idle enough for no wake-up at all.
            mx::bench::report(
                "idle CPU of the program and its web processes after a dictation vs before it",
                spread(cpu_after).median / spread(cpu_before).median, "x", mx::bench::at_most(1.2));
            mx::bench::report(
                "idle wake-ups of the program and its web processes after a dictation vs before it",
                spread(wake_after).median / spread(wake_before).median, "x",
                mx::bench::at_most(1.2));
            mx::bench::report(
                fmt::format("PSS of the program and its web processes after {} dictations vs the "
                            "bare program (median of runs)",
                            kDictations),
                spread(pss_ratio).median, "x", mx::bench::at_most(1.5));
            mx::bench::report(
                fmt::format("anonymous memory of the program and its web processes after {} "
                            "dictations vs the bare program (median of runs)",
                            kDictations),
                spread(anon_ratio).median, "x");
            mx::bench::report_text(
                "PSS after the dictations, before the first, bare program (medians)",
                fmt::format("{:.1f}, {:.1f}, {:.1f} MiB", spread(pss_after).median,
                            spread(pss_before).median, spread(pss_bare).median));
            mx::bench::report_text(
                "idle CPU after a dictation, before it, bare program (medians)",
                fmt::format("{:.2f}, {:.2f}, {:.2f} ms/s", spread(cpu_after).median,
                            spread(cpu_before).median, spread(cpu_bare).median));
            mx::bench::report_text(
                "idle wake-ups after a dictation, before it, bare program (medians)",
                fmt::format("{:.1f}, {:.1f}, {:.1f} /s", spread(wake_after).median,
                            spread(wake_before).median, spread(wake_bare).median));
        }
        if (!g_transcriptions.empty()) {
            std::vector<double> share, web, whisper, wall;
            for (const auto& m : g_transcriptions) {
                share.push_back(m.whisper_s > 0 ? 100.0 * m.web_s / m.whisper_s : 0);
                web.push_back(m.web_s);
                whisper.push_back(m.whisper_s);
                wall.push_back(m.wall_s);
            }
            print_spread("10 s dictation, stop to transcribed", spread(wall), " s");
            print_spread("whisper CPU", spread(whisper), " s");
            print_spread("web processes CPU", spread(web), " s");
            print_spread("web processes CPU as a share of whisper's", spread(share), " %");
            std::fflush(stdout);
            mx::bench::report(
                "web processes' CPU during a 10 s local transcription, share of whisper's own",
                spread(share).median, " %", mx::bench::at_most(5), 1);
        }
    });
}
