// What /proc shows of processes that may end at any moment. A process that ends between the open
// and the read of one of its files makes the read fail with ESRCH, and std::ifstream turns that
// into an exception from deep inside its buffer; here such a file reads as gone instead.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mx::bench {

// The rest of an open file; nullopt when a read fails (the file's process has ended, say).
inline std::optional<std::string> read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return out;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// A file of /proc, whole; nullopt when it cannot be opened or read.
inline std::optional<std::string> read_proc(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_to_end(fd);
    ::close(fd);
    return text;
}

// The fields of a stat file (`/proc/<pid>/stat`, `/proc/<pid>/task/<tid>/stat`) after the
// command name, which may hold blanks: the state first, then the parent. {} when it is gone.
inline std::vector<std::string> stat_fields(const std::string& path) {
    const auto s = read_proc(path);
    if (!s) return {};
    const auto close = s->rfind(')');
    if (close == std::string::npos || close + 2 > s->size()) return {};
    std::istringstream in(s->substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    return f;
}

// A comm file's name (`/proc/<pid>/comm`, `/proc/<pid>/task/<tid>/comm`) without its line end;
// nullopt when it is gone.
inline std::optional<std::string> comm_name(const std::string& path) {
    auto s = read_proc(path);
    if (s && !s->empty() && s->back() == '\n') s->pop_back();
    return s;
}

// The number of a "Name:  value" line of a file such as status or smaps_rollup (in kB there);
// nullopt when the file or the line is missing.
inline std::optional<double> proc_value(const std::string& path, std::string_view name) {
    const auto s = read_proc(path);
    if (!s) return std::nullopt;
    std::istringstream in(*s);
    for (std::string line; std::getline(in, line);)
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':')
            return std::atof(line.c_str() + name.size() + 1);
    return std::nullopt;
}

// The process's descendants at any depth, as /proc showed them while it was walked.
inline std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
            if (p <= 0) continue;
            const auto f = stat_fields("/proc/" + std::string(e->d_name) + "/stat");
            if (f.size() > 1) parent[p] = static_cast<pid_t>(std::atol(f[1].c_str()));
        }
        ::closedir(d);
    }
    std::vector<pid_t> found;
    for (const auto& [p, pp] : parent) {
        // Each step goes to a parent seen in the walk; a chain is at most as long as the walk.
        pid_t q = pp;
        for (std::size_t steps = 0; q > 1 && steps < parent.size(); ++steps) {
            if (q == root) {
                found.push_back(p);
                break;
            }
            const auto up = parent.find(q);
            q = up == parent.end() ? 0 : up->second;
        }
    }
    return found;
}

}  // namespace mx::bench
