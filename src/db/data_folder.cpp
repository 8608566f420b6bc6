#include "db/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/log.h"
#include "db/token_protection.h"
#include "recording/audio_archive.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

void log_unprotected(const fs::path& p, int e) {
    logf("[setup] Could not make {} private: {}", p.string(), os_error_text(e));
}

// Sets the mode only when it differs; `st` describes the entry itself (never a link's target).
void set_mode(int dir_fd, const char* name, const fs::path& shown, const struct stat& st,
              mode_t mode) {
    if ((st.st_mode & 07777) == mode) return;
    if (::fchmodat(dir_fd, name, mode, 0) != 0) log_unprotected(shown, errno);
}

// A folder of ours to 0700 (the data folder may be a link to one), or a regular file to 0600
// (never a link's target); one that does not exist yet is fine.
void protect(const fs::path& path, mode_t mode) {
    const bool folder = mode == kPrivateDir;
    struct stat st {};
    if ((folder ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (errno != ENOENT) log_unprotected(path, errno);
        return;
    }
    if (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
        set_mode(AT_FDCWD, path.c_str(), path, st, mode);
}

// Calls f(dir_fd, name, st) for each regular file of `dir`; a missing folder has none.
template <class F>
void for_each_file(const fs::path& dir, F&& f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT) log_unprotected(dir, errno);
        return;
    }
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        f(fd, e->d_name, st);
    }
    ::closedir(d);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The temporary name of a whole-file write: "<target>.tmp-" and 16 lower-case hex digits.
bool is_write_leftover(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kDigits = 16;
    if (name.size() <= kMark.size() + kDigits) return false;
    const size_t mark = name.size() - kDigits - kMark.size();
    if (name.substr(mark, kMark.size()) != kMark) return false;
    for (char c : name.substr(mark + kMark.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool changed_before(const struct stat& st, FileTime before) {
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(since_epoch)) < before;
}

void remove_file(int dir_fd, const char* name, const fs::path& dir, std::string_view tag) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
        logf("{} Could not remove {}: {}", tag, (dir / name).string(), os_error_text(errno));
}

}  // namespace

void protect_data_folder(const fs::path& dir) {
    protect(dir, kPrivateDir);
    for_each_file(dir, [&](int fd, const char* name, const struct stat& st) {
        if (starts_with(name, "murmelix.db") || starts_with(name, "models.json"))
            set_mode(fd, name, dir / name, st, kPrivateFile);
    });
    const fs::path prompts = dir / "prompts";
    protect(prompts, kPrivateDir);
    for_each_file(prompts, [&](int fd, const char* name, const struct stat& st) {
        set_mode(fd, name, prompts / name, st, kPrivateFile);
    });
    if (auto key = token_key_path()) {
        protect(key->parent_path(), kPrivateDir);  // WebKit makes it first, open to all
        protect(*key, kPrivateFile);
    }
}

void remove_interrupted_writes(const fs::path& dir, FileTime before) {
    for (const fs::path& folder : {dir, dir / "prompts"}) {
        for_each_file(folder, [&](int fd, const char* name, const struct stat& st) {
            if (is_write_leftover(name) && changed_before(st, before))
                remove_file(fd, name, folder, "[setup]");
        });
    }
}

namespace {

// A recording in use stays, silently: its writer is still at work.
void remove_recording(int dir_fd, const char* name, const fs::path& dir, std::string_view tag) {
    const int e = remove_recording_unless_in_use(dir_fd, name);
    if (e != 0 && e != EBUSY)
        logf("{} Could not remove {}: {}", tag, (dir / name).string(), os_error_text(e));
}

}  // namespace

void tidy_audio_folder(const fs::path& audio) {
    protect(audio, kPrivateDir);
    for_each_file(audio, [&](int fd, const char* name, const struct stat& st) {
        if (!is_unfinished_recording(name))
            set_mode(fd, name, audio / name, st, kPrivateFile);
        else
            remove_recording(fd, name, audio, "[setup]");
    });
}

void remove_recordings_without_rows(const fs::path& audio, const std::set<std::string>& named) {
    for_each_file(audio, [&](int fd, const char* name, const struct stat&) {
        if (is_unfinished_recording(name) || (is_archived_recording(name) && !named.count(name)))
            remove_recording(fd, name, audio, "[history]");
    });
}

}  // namespace mx
