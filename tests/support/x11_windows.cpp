#include "x11_windows.h"

#include "test_support.h"

namespace mx::test {

std::vector<std::string> windows_with_roles(pid_t pid, const std::vector<std::string>& roles) {
    std::vector<std::string> found;
    // xdotool gives up when a window vanishes under it (other tests share the display).
    auto r = run_command({"timeout", "10", "xdotool", "search", "--pid", std::to_string(pid)});
    size_t p = 0;
    while (p < r.output.size()) {
        size_t e = r.output.find('\n', p);
        std::string id = r.output.substr(p, e - p);
        p = e == std::string::npos ? r.output.size() : e + 1;
        auto got = run_command({"timeout", "10", "xprop", "-id", id, "WM_WINDOW_ROLE"}).output;
        for (const auto& role : roles) {
            if (got.find("\"" + role + "\"") != std::string::npos) {
                found.push_back(id);
                break;
            }
        }
    }
    return found;
}

std::string window_with_role(pid_t pid, const std::string& role) {
    auto ids = windows_with_roles(pid, {role});
    return ids.empty() ? std::string() : ids.front();
}

std::string window_info(const std::string& id) {
    return run_command({"timeout", "10", "xwininfo", "-id", id}).output;
}

bool window_viewable(const std::string& id) {
    return window_info(id).find("IsViewable") != std::string::npos;
}

}  // namespace mx::test
