// The program (or another executable) as a child process of the test: the test's environment
// (HOME, DISPLAY, the session bus) with overrides, standard error collected line by line, waits
// with a deadline on a line or on the end, and a kill on teardown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mx::test {

// The real program of this build.
std::filesystem::path program_path();

struct ChildOptions {
    std::filesystem::path executable = program_path();
    std::vector<std::string> args = {};
    // "NAME=value" entries replacing the test's own variables ("NAME=" sets it empty).
    std::vector<std::string> env = {};
};

class ChildProcess {
  public:
    explicit ChildProcess(ChildOptions options = {});
    // Kills the child with SIGKILL unless it has ended already.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reaps the child when it has ended; true while it runs.
    bool running();
    // The raw waitpid status once the child has ended.
    std::optional<int> wait_status() const;
    // Waits until the child ends: its exit code, or 128 + the signal that ended it; nothing when
    // it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill(int signal);

    // Everything the child wrote to standard error so far (once it has ended, all of it).
    std::string err() const;
    std::vector<std::string> err_lines() const;
    // True when a complete line of standard error contains `needle` (or matches).
    bool has_line(const std::string& needle) const;
    bool has_line(const std::function<bool(const std::string&)>& match) const;
    // How many complete lines contain `needle`.
    std::size_t count_lines(const std::string& needle) const;
    // Waits until such a line arrives; false at the deadline or once no more can come.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds timeout);

  private:
    void read_errors();
    void reaped(int status);
    bool any_line_locked(const std::function<bool(const std::string&)>& match) const;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int err_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string err_;
    size_t complete_ = 0;  // err_[0, complete_) holds whole lines
    bool eof_ = false;
    bool stop_ = false;
    // After a reap, the reader takes what is left in the pipe and counts the request done.
    uint64_t drain_asked_ = 0, drain_done_ = 0;
    std::optional<int> status_;
};

// Checks `done` every `interval` until it holds or the deadline passes; returns done().
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace mx::test
