/*
 * Starts a program as a child with fork and execve, using the given arguments and environment
 * overrides. A reader thread collects the child's standard error, so tests can wait for, match and
 * count complete lines of it. The reader polls the error pipe together with a wake pipe; a byte on
 * the wake pipe either stops the reader or asks it to drain the error pipe, with drain_asked_ and
 * drain_done_ counting those requests under mutex_. reaped() stores the exit status and waits for
 * that drain, so whatever the child wrote just before ending is already in err_ when running() or
 * wait_exit() reports the end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "test_support.h"
#include "web_process_fault.h"

extern char** environ;

namespace mx::test {

using Clock = std::chrono::steady_clock;

namespace {

// Copies this process's environment, then applies each NAME=value override by matching the NAME=
// prefix: PATH=/x replaces the PATH entry, and a name not yet present is appended.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& o : overrides) {
        const auto name = o.substr(0, o.find('=') + 1);
        bool replaced = false;
        for (auto& e : env) {
            if (e.compare(0, name.size(), name) == 0) {
                e = o;
                replaced = true;
            }
        }
        if (!replaced) env.push_back(o);
    }
    return env;
}

// The pointers point into strings, so that vector must stay unchanged until execve; the trailing
// nullptr ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Shell-style codes: exit(3) gives 3, and a SIGKILL gives 128 + 9 = 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Never negative, because a negative timeout would make poll wait forever.
int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::filesystem::path program_path() { return binary_dir() / "src" / "lib" / "murmelix"; }

ChildProcess::ChildProcess(ChildOptions options) {
    std::vector<std::string> argv{options.executable.string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    auto env = child_environment(options.env);
    // Built before the fork: the child only calls what is safe between fork and exec.
    auto argp = pointers(argv);
    auto envp = pointers(env);

    // err carries the child's standard error. wake_ is non-blocking, so the reader can empty it
    // until a read fails. O_CLOEXEC keeps both pipes out of the executed program, except that dup2
    // puts err[1] on fd 2 without the flag.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child: it gets SIGKILL if the parent dies, its stderr goes to the pipe, and it then
    // execs; the exit code 127 reports a failed exec.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(err[1], 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    err_fd_ = err[0];
    // If pidfd_open fails, pidfd_ is -1 and wait_exit falls back to sleeping 10 ms at a time.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this] { read_errors(); });
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // What it wrote before it ended is taken, so a fault of WebKitGTK's below is seen even
        // when the child ended a moment before the test let it go.
        reaped(status);
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The program's own children (web processes) may still hold the pipe: stop without EOF.
    (void)!::write(wake_[1], "s", 1);
    // The reader is joined before the descriptors it polls are closed.
    reader_.join();
    for (int fd : {err_fd_, wake_[0], wake_[1], pidfd_})
        if (fd >= 0) ::close(fd);
    if (err_.find(kWebProcessStartFault) != std::string::npos)
        ADD_FAILURE() << web_process_start_fault_note("the child process " + std::to_string(pid_));
}

// Reader thread loop. Once EOF is seen, the error pipe enters poll as fd -1, which poll ignores,
// and only the wake pipe is watched.
void ChildProcess::read_errors() {
    char buf[4096];
    auto read_once = [&] {
        const ssize_t n = ::read(err_fd_, buf, sizeof buf);
        // EINTR counts as "try again": no EOF is set and true is returned.
        if (n < 0 && errno == EINTR) return true;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            eof_ = true;
        } else {
            err_.append(buf, static_cast<size_t>(n));
            // complete_ marks the end of the last full line, so a line still being written is
            // never matched.
            if (auto nl = err_.rfind('\n'); nl != std::string::npos) complete_ = nl + 1;
        }
        changed_.notify_all();
        return n > 0;
    };
    for (;;) {
        bool eof;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            eof = eof_;
        }
        pollfd fds[2] = {{eof ? -1 : err_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN)
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_once();

        uint64_t asked;
        {
            std::lock_guard lock(mutex_);
            asked = drain_asked_;
            // With no drain requested, the loop goes back to polling.
            if (asked == drain_done_) continue;
        }
        // The child has ended: whatever it wrote is in the pipe now; take all of it.
        for (;;) {
            pollfd p{err_fd_, POLLIN, 0};
            if (eof_ || ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
            if (!read_once()) break;
        }
        std::lock_guard lock(mutex_);
        drain_done_ = asked;
        changed_.notify_all();
    }
}

void ChildProcess::reaped(int status) {
    std::unique_lock lock(mutex_);
    status_ = status;
    // Each reap asks for a new drain number, and the wait below returns once the reader has
    // answered that number or hit EOF, or after 10 s.
    const uint64_t asked = ++drain_asked_;
    lock.unlock();
    (void)!::write(wake_[1], "d", 1);
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return drain_done_ >= asked || eof_; });
}

bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs, so anything other than pid_ means it has not been
    // reaped here.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    reaped(status);
    return false;
}

std::optional<int> ChildProcess::wait_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= end) return std::nullopt;
        // The pidfd becomes readable when the child ends, so the poll wakes at once instead of
        // waiting out the whole timeout.
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, remaining_ms(end));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return exit_code(*status_);
}

void ChildProcess::kill(int signal) {
    if (!status_) ::kill(pid_, signal);
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> ChildProcess::err_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    // Only up to complete_, so every find here meets a newline.
    for (size_t p = 0; p < complete_;) {
        const size_t nl = err_.find('\n', p);
        lines.push_back(err_.substr(p, nl - p));
        p = nl + 1;
    }
    return lines;
}

bool ChildProcess::any_line_locked(const std::function<bool(const std::string&)>& match) const {
    for (size_t p = 0; p < complete_;) {
        const size_t nl = err_.find('\n', p);
        if (match(err_.substr(p, nl - p))) return true;
        p = nl + 1;
    }
    return false;
}

static std::function<bool(const std::string&)> containing(const std::string& needle) {
    return [needle](const std::string& line) { return line.find(needle) != std::string::npos; };
}

bool ChildProcess::has_line(const std::string& needle) const {
    return has_line(containing(needle));
}

bool ChildProcess::has_line(const std::function<bool(const std::string&)>& match) const {
    std::lock_guard lock(mutex_);
    return any_line_locked(match);
}

std::size_t ChildProcess::count_lines(const std::string& needle) const {
    std::size_t n = 0;
    // The callback always answers false, so has_line visits every line while it counts.
    has_line([&](const std::string& line) {
        n += line.find(needle) != std::string::npos;
        return false;
    });
    return n;
}

bool ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for_line(containing(needle), timeout);
}

bool ChildProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait wakes on new output or on EOF; the final check tells a real match apart from an EOF
    // or a timeout.
    return changed_.wait_for(lock, timeout, [&] { return any_line_locked(match) || eof_; }) &&
           any_line_locked(match);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace mx::test
