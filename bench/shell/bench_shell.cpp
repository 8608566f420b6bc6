// Start to setup-done (both pages loaded) and resident memory of the whole process tree
// (the program and its web processes): our program against a bare GTK + WebKitGTK program
// on the same pages. Prints both ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"

namespace {

struct Sample {
    double seconds = 0;
    double rss_mib = 0;
    bool ready = false;
};

std::map<std::string, std::vector<Sample>> g_samples;

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The process and all its descendants.
double tree_rss_mib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t p = static_cast<pid_t>(std::atol(e->d_name));
            if (p <= 0) continue;
            std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
            std::string s((std::istreambuf_iterator<char>(st)), {});
            auto close = s.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid);
            parent[p] = ppid;
        }
        closedir(d);
    }
    long total = 0;
    for (auto [p, pp] : parent) {
        for (pid_t q = p; q > 1; q = parent.count(q) ? parent[q] : 0)
            if (q == root) {
                total += rss_kib(p);
                break;
            }
    }
    return total / 1024.0;
}

Sample start_once(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    while (out.find("ready\n") == std::string::npos) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    Sample s;
    s.ready = out.find("ready\n") != std::string::npos;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Let both pages settle before reading memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.rss_mib = tree_rss_mib(pid);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return s;
}

void run(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        Sample s = start_once(argv);
        if (!s.ready) {
            state.SkipWithError((argv[0] + " ended without reporting ready").c_str());
            return;
        }
        state.SetIterationTime(s.seconds);
        g_samples[name].push_back(s);
        state.counters["rss_MiB"] = s.rss_mib;
    }
}

void BM_StartOurShell(benchmark::State& state) { run(state, "ours", {MURMELIX_TEST_APP}); }
void BM_StartBareWebKit(benchmark::State& state) {
    run(state, "bare", {MURMELIX_BASELINE, MURMELIX_PAGES_DIR});
}

BENCHMARK(BM_StartBareWebKit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOurShell)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    return mx::bench::run_with_summary(argc, argv, [](const mx::bench::TimingReporter&) {
        auto med = [](const std::string& n, bool time) {
            std::vector<double> v;
            for (const auto& s : g_samples[n]) v.push_back(time ? s.seconds : s.rss_mib);
            return median(v);
        };
        if (g_samples["ours"].empty() || g_samples["bare"].empty()) return;
        const double t = med("ours", true) / med("bare", true);
        const double m = med("ours", false) / med("bare", false);
        std::printf("start to setup-done: %.3f s vs %.3f s, ratio %.2f (target <= 1.20)\n",
                    med("ours", true), med("bare", true), t);
        std::printf(
            "resident memory with both windows loaded: %.1f MiB vs %.1f MiB, ratio %.2f (target <= "
            "1.50)\n",
            med("ours", false), med("bare", false), m);
        std::fflush(stdout);
        mx::bench::report("start to setup-done vs bare GTK + WebKitGTK program", t, "x",
                          mx::bench::at_most(1.2));
        mx::bench::report("resident memory, both windows loaded, vs the bare program", m, "x",
                          mx::bench::at_most(1.5));
    });
}
