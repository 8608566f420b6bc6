/*
 * Takes an exclusive, non-blocking lock on murmelix.lock in the data folder and writes this
 * process's id into it. When another process holds the lock, the id that process wrote is read
 * back and kept. other_running_copy and naming_running_copy only read what claim_running_copy
 * stored, so it must run first; failing to open or lock leaves nothing stored.
 */
#include "lib/running_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/log.h"
#include "common/paths.h"

namespace mx {
namespace {

// Set only when the lock was already held elsewhere; its pid can still be empty.
std::optional<RunningCopy> g_other;

// The process id the holder wrote, when it has.
std::optional<pid_t> holder_pid(int fd) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    // from_chars stops at the trailing newline, so "1234\n" parses as 1234; an empty file or a
    // non-digit start gives no id.
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || pid <= 0 || end == buf) return std::nullopt;
    return pid;
}

// " (process 1234)", or nothing when the process is not known.
std::string process_of(const RunningCopy& copy) {
    return copy.pid ? fmt::format(" (process {})", *copy.pid) : std::string();
}

}  // namespace

void claim_running_copy() {
    auto dir = data_dir();
    if (!dir) return;
    const fs::path path = *dir / "murmelix.lock";
    // Kept open for the life of the process (and closed by an exec, as a restart makes one).
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logf("[setup] Could not open {}: {}", path.string(), os_error_text(errno));
        return;
    }
    // With LOCK_NB a held lock fails at once with EWOULDBLOCK instead of waiting; the kernel
    // releases the lock when the holder's descriptor closes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            g_other = RunningCopy{holder_pid(fd)};
        else
            logf("[setup] Could not lock {}: {}", path.string(), os_error_text(e));
        ::close(fd);
        return;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated first so that a shorter id leaves no digits of a longer earlier one behind.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
        logf("[setup] Could not write {}: {}", path.string(), os_error_text(errno));
}

std::optional<RunningCopy> other_running_copy() { return g_other; }

std::string already_running_text(const RunningCopy& copy) {
    return "Murmelix is already running" + process_of(copy);
}

shell::Refusal naming_running_copy(shell::Refusal refusal) {
    // Only a taken shortcut is renamed, and only when another copy was found.
    if (!g_other || refusal.why != shell::Refused::taken) return refusal;
    refusal.why =
        g_other->pid ? shell::Refused::running_copy : shell::Refused::running_copy_unnamed;
    refusal.process = g_other->pid.value_or(0);
    return refusal;
}

}  // namespace mx
