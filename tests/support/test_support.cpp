/*
 * Test helpers: the source and build folders come from the environment or compiled-in defaults,
 * and WebKit web processes of a given parent are found by scanning /proc. TempHome and TempDir
 * each own a mkdtemp folder removed at destruction, and TempHome also swaps HOME. run_command
 * forks and execs without a shell, capturing standard output.
 */
#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace mx::test {

static fs::path env_path(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // An unset or empty variable both fall back to the default.
    return fs::path(v && *v ? v : fallback);
}

fs::path source_dir() { return env_path("MURMELIX_SOURCE_DIR", MURMELIX_SOURCE_DIR_DEFAULT); }
fs::path binary_dir() { return env_path("MURMELIX_BINARY_DIR", MURMELIX_BINARY_DIR_DEFAULT); }

std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<std::pair<unsigned long long, pid_t>> found;  // start time, pid
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only numeric /proc entries are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ... starttime (the 22nd field): the name may hold blanks, so the
        // fields are read after its ')'.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // The kernel keeps at most 15 characters of a process name, so the name is matched in that
        // cut form.
        if (line.compare(open + 1, close - open - 1, "WebKitWebProces") != 0) continue;
        std::istringstream rest(line.substr(close + 1));
        const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        // After the ')', field k of stat is fields[k-3]: state is fields[0], ppid fields[1], and
        // starttime, field 22, is fields[19]. Zombies are skipped.
        if (fields.size() < 20 || fields[0] == "Z" || std::stol(fields[1]) != parent) continue;
        found.emplace_back(std::stoull(fields[19]), static_cast<pid_t>(std::stol(name)));
    }
    // Pairs sort by start time first, so older processes come first.
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto& [start, pid] : found) out.push_back(pid);
    return out;
}

static fs::path make_temp(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl becomes the created path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
}

// A HOME unset before is unset again afterwards instead of set to an empty value.
TempHome::TempHome() : path_(make_temp("murmelix-home-")) {
    if (const char* h = std::getenv("HOME")) {
        old_ = h;
        had_old_ = true;
    }
    ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (had_old_)
        ::setenv("HOME", old_.c_str(), 1);
    else
        ::unsetenv("HOME");
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp("murmelix-tmp-")) {}
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

CommandResult run_command(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // If execvp fails, the child exits with 127.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end above, so the read loop ends at EOF once the child's copies
    // close.
    CommandResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal death maps to 128 plus the signal number: SIGKILL (9) gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be opened yields an empty string.
    return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

}  // namespace mx::test
