/*
 * Forks each server with the write end of a pipe named in its arguments, reads the first line it
 * writes there before a deadline, and exports that line as DISPLAY or DBUS_SESSION_BUS_ADDRESS.
 * The child asks the kernel for SIGTERM when its parent goes away, so the servers end with the
 * test process.
 */
#include "private_servers.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_support.h"

namespace mx::test {
namespace {

// Starts a server that writes the display or address it serves as the first line on the
// descriptor put in place of "@fd"; returns that line, "" when it did not start.
std::string start_server(std::vector<std::string> argv) {
    int fds[2];
    // No pipe: nothing starts and the result is empty.
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) {
            // Only the first "@fd" in each argument is replaced. With write end 5,
            // "--print-address=@fd" becomes "--print-address=5".
            if (auto at = a.find("@fd"); at != std::string::npos)
                a.replace(at, 3, std::to_string(fds[1]));
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + kServerStartLimit;
    for (;;) {
        // The time left is computed again for each byte read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            std::fprintf(stderr, "[test] %s did not start within %lld s\n", argv[0].c_str(),
                         static_cast<long long>(kServerStartLimit.count()));
            line.clear();
            break;
        }
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        // A read cut short by a signal is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "[test] %s ended as it started\n", argv[0].c_str());
            line.clear();
            break;
        }
        // The newline ends the line and is not kept. Xvfb's "5" becomes DISPLAY=":5".
        if (c == '\n') break;
        line.push_back(c);
    }
    ::close(fds[0]);
    return line;
}

}  // namespace

bool start_private_display(const std::string& screen) {
    const std::string display = start_server(
        {"Xvfb", "-displayfd", "@fd", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    if (display.empty()) return false;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
}

bool start_private_bus() {
    const std::string address =
        start_server({"dbus-daemon", "--session", "--nofork", "--print-address=@fd"});
    if (address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
}

}  // namespace mx::test
