#include "private_servers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mx::test {
namespace {

// Starts a server that writes the display or address it serves as the first line on the
// descriptor put in place of "@fd"; returns that line, "" when it did not start.
std::string start_server(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) {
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
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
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
