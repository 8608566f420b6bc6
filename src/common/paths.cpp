/*
 * Finds the home and data folders and does whole-file reads and whole-file writes that survive a
 * crash, using raw POSIX calls and turning errno into error text through os_error_text. data_dir
 * only builds the path, while ensure_data_dir also creates it and checks that it is a directory.
 * write_file_atomic and read_file retry on EINTR and close their descriptor on every exit path.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/log.h"

namespace mx {

Result<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return err("could not determine home directory");
}

Result<fs::path> data_dir() {
    MX_TRY_ASSIGN(fs::path home, home_dir());
    return home / ".murmelix";
}

Result<fs::path> ensure_data_dir() {
    MX_TRY_ASSIGN(fs::path dir, data_dir());
    // EEXIST is tolerated here, but the stat below then rejects an existing entry that is not a
    // directory, such as a plain file.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err("could not create ~/.murmelix directory");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return err("could not create ~/.murmelix directory");
    return dir;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    // The generator is per thread, so concurrent writers need no lock. O_EXCL below makes a name
    // clash fail instead of two writers sharing one file.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = path;
    tmp += fmt::format(".tmp-{:016x}", rng());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return err(os_error_text(errno));
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return err(os_error_text(e));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    // fsync runs before rename so that the renamed file already holds the bytes on disk. On any
    // failure the temporary is unlinked and `path` keeps its old content.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(os_error_text(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(os_error_text(e));
    }
    return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    std::string out;
    char buf[65536];
    // Each read asks for at most the bytes still allowed, so `out` never grows past max_bytes. For
    // example, max_bytes 10 gives a single read of at most 10 bytes.
    while (out.size() < max_bytes) {
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0' || c == '\\') return false;
    return true;
}

}  // namespace mx
