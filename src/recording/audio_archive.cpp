#include "recording/audio_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "opus_encode/ogg_check.h"

namespace mx {

namespace {

// Enough to step past any burst of saves within the same few milliseconds.
constexpr int kMaxNameTries = 10000;

constexpr std::string_view kUnfinishedPrefix = ".recording-";

// Beside the archive, not in it: the archive folder holds recordings only.
constexpr std::string_view kMarksFolder = "awaiting-rows";

// mkdir -p with `mode` for the folders it creates.
Status make_dirs(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int e = errno;
    if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        MX_TRY(make_dirs(dir.parent_path(), mode));
        if (::mkdir(dir.c_str(), mode) == 0) return {};
        e = errno;
    }
    if (e == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return err(os_error_text(ENOTDIR));
    }
    return err(os_error_text(e));
}

Status check_name(std::string_view name) {
    if (!is_archive_file_name(name)) return err("invalid audio file name: not a bare file name");
    return {};
}

std::uint64_t millis_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Writes all of `bytes`; `sync` waits for them to reach the disk.
Status write_all(int fd, std::span<const std::uint8_t> bytes, bool sync = true) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (sync && ::fsync(fd) != 0) return err(os_error_text(errno));
    return {};
}

// Moves `tmp` to `target` only when `target` does not exist yet. EEXIST means the name is
// taken. Falls back to link+unlink on file systems without RENAME_NOREPLACE.
int move_no_replace(const fs::path& tmp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(tmp.c_str());
    return 0;
}

// The recordings this process archived whose history row is not written yet, each with the open
// file that holds its lock. Bounded: a dictation whose row never comes (the page failed to save
// it) keeps its lock only until many later ones have come, or until the process ends; its mark
// stays, so a later start gives it a row.
constexpr std::size_t kMaxAwaitingRows = 64;

struct AwaitingRows {
    std::mutex m;
    std::deque<std::pair<std::string, int>> files;  // oldest first
};

AwaitingRows& awaiting_rows() {
    static auto* a = new AwaitingRows;  // dictation workers may still use it at exit
    return *a;
}

void await_row(std::string name, int fd) {
    AwaitingRows& a = awaiting_rows();
    std::lock_guard<std::mutex> g(a.m);
    a.files.emplace_back(std::move(name), fd);
    while (a.files.size() > kMaxAwaitingRows) {
        ::close(a.files.front().second);
        a.files.pop_front();
    }
}

// A new temporary file of the folder, 0600, locked as a write under way. A cleaner that took the
// name between the creation and the lock has removed it: then another is made.
int create_locked_temporary(const fs::path& dir, std::string& tmp) {
    for (;;) {
        tmp = (dir / ".recording-XXXXXX").string();
        const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
        if (fd < 0) return -1;
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        if (st.st_nlink > 0) return fd;
        ::close(fd);
    }
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// ~/.murmelix/awaiting-rows, not created.
Result<fs::path> marks_path() {
    auto home = home_dir();
    if (!home) return err("no home directory");
    return *home / ".murmelix" / kMarksFolder;
}

// Opens a recording of the folder `dir_fd` as it is: a link is not followed, and a FIFO or a
// device is not waited on.
int open_recording(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

// What an open of open_recording failing with ELOOP met.
constexpr std::string_view kLinkRefused = "not a regular file: a symbolic link";

// Why a file that is no regular file is refused.
std::string_view not_a_file(mode_t mode) {
    if (S_ISDIR(mode)) return "not a regular file: a folder";
    if (S_ISFIFO(mode)) return "not a regular file: a FIFO";
    if (S_ISSOCK(mode)) return "not a regular file: a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file: a device";
    return "not a regular file";
}

// The whole content of an open recording, refused unless it is a regular file within the
// bound; the bound holds also for a file that grows while it is read.
Result<Bytes> read_recording(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return err(std::string(not_a_file(st.st_mode)));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordingBytes)
        return err(fmt::format("larger than {} MiB", kMaxRecordingBytes >> 20));
    Bytes bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > kMaxRecordingBytes)
            return err(fmt::format("larger than {} MiB", kMaxRecordingBytes >> 20));
        if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxRecordingBytes + 1));
    }
    bytes.resize(got);
    return bytes;
}

// Whether an open file is a recording as store_recording leaves it.
Status whole_recording(int fd) {
    MX_TRY_ASSIGN(Bytes bytes, read_recording(fd));
    return check_ogg_opus(bytes);
}

// The words written beside a mark before they take its name.
constexpr std::string_view kWordsSuffix = ".words";

// The recording is no longer in use: its mark goes first, so that a mark is never seen without
// the lock of a writer that is still at work. Under the list's lock, so no words are written
// into a mark that has gone.
void release_recording(std::string_view name) {
    AwaitingRows& a = awaiting_rows();
    std::lock_guard<std::mutex> g(a.m);
    if (is_archive_file_name(name)) {
        if (auto marks = marks_path()) {
            ::unlink((*marks / std::string(name)).c_str());
            ::unlink((*marks / (std::string(name) + std::string(kWordsSuffix))).c_str());
        }
    }
    for (auto it = a.files.begin(); it != a.files.end(); ++it) {
        if (it->first != name) continue;
        ::close(it->second);
        a.files.erase(it);
        return;
    }
}

// A mark's words, "" when it holds none or cannot be read; bounded.
std::string read_words(const fs::path& mark) {
    const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string words;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        words.append(buf, static_cast<std::size_t>(n));
        if (words.size() > kMaxRecordingWords) {
            words.clear();
            break;
        }
    }
    ::close(fd);
    return words;
}

}  // namespace

Status keep_recording_words(std::string_view name, std::string_view words) {
    MX_TRY(check_name(name));
    if (words.size() > kMaxRecordingWords) return err("the words are too long to keep");
    MX_TRY_ASSIGN(fs::path marks, marks_path());
    AwaitingRows& a = awaiting_rows();
    std::lock_guard<std::mutex> g(a.m);
    const bool awaiting =
        std::any_of(a.files.begin(), a.files.end(), [&](const auto& f) { return f.first == name; });
    if (!awaiting) return err("the recording no longer awaits its row");
    const fs::path mark = marks / std::string(name);
    const fs::path tmp = marks / (std::string(name) + std::string(kWordsSuffix));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(os_error_text(errno));
    // Not synced: the page's paste waits behind it, and a kill loses nothing that is written.
    Status done = write_all(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size()), false);
    ::close(fd);
    if (done && ::rename(tmp.c_str(), mark.c_str()) != 0) done = err(os_error_text(errno));
    if (!done) ::unlink(tmp.c_str());
    return done;
}

bool is_unfinished_recording(std::string_view name) {
    return name.size() > kUnfinishedPrefix.size() && starts_with(name, kUnfinishedPrefix);
}

bool is_archived_recording(std::string_view name) {
    constexpr std::string_view kExt = ".opus";
    if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return false;
    for (char c : name.substr(0, name.size() - kExt.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

int remove_recording_unless_in_use(int dir_fd, const char* name) {
    const int fd = open_recording(dir_fd, name);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int e = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        e = errno == EWOULDBLOCK ? EBUSY : errno;
    } else {
        // Only the file that was locked: the name may have gone to another meanwhile.
        struct stat locked {
        }, named{};
        if (::fstat(fd, &locked) == 0 &&
            ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            locked.st_ino == named.st_ino && locked.st_dev == named.st_dev &&
            ::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
            e = errno;
    }
    ::close(fd);
    return e;
}

void recording_row_written(std::string_view name) { release_recording(name); }

void discard_recording(std::string_view name) {
    // The recording first: a mark left alone by a kill is only tidied at the next start.
    (void)delete_audio(name);
    release_recording(name);
}

void keep_recordings_left_without_rows(
    const std::function<Status(const std::string&, const std::string&)>& keep,
    const std::function<void(const std::string& name, const std::string& why)>& refused) {
    auto marks = marks_path();
    if (!marks) return;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(marks->c_str())) {
        while (const dirent* e = ::readdir(d))
            if (is_archived_recording(e->d_name)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    if (names.empty()) return;
    std::sort(names.begin(), names.end());  // oldest first, so the rows come in order
    auto dir = audio_dir();
    if (!dir) return;
    const int dir_fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    for (const std::string& name : names) {
        const fs::path mark = *marks / name;
        // Words a kill cut short: the mark still holds the ones before them.
        const fs::path cut_words = *marks / (name + std::string(kWordsSuffix));
        const int fd = open_recording(dir_fd, name.c_str());
        if (fd < 0) {
            const int e = errno;
            // Cut short before the recording got its name, or deleted since. A link never becomes
            // a recording, so it is not tried again at the next start.
            if (e == ELOOP) refused(name, std::string(kLinkRefused));
            if (e == ENOENT || e == ELOOP) {
                ::unlink(mark.c_str());
                ::unlink(cut_words.c_str());
            }
            continue;
        }
        // A lock held: its writer is still at work (another instance), and keeps it itself.
        // A folder or a FIFO is no writer's, locked or not.
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular || ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const Status usable = whole_recording(fd);
            if (!usable) refused(name, usable.error());
            ::unlink(cut_words.c_str());
            if (!usable || keep(name, read_words(mark))) ::unlink(mark.c_str());
        }
        ::close(fd);
    }
    ::close(dir_fd);
}

Result<fs::path> audio_dir() {
    auto home = home_dir();
    if (!home) return err("no home directory");
    fs::path dir = *home / ".murmelix" / "audio";
    MX_TRY(make_dirs(dir, 0700));
    return dir;
}

bool is_archive_file_name(std::string_view name) {
    return is_bare_file_name(name) && name.find(':') == std::string_view::npos;
}

Result<Bytes> read_audio(std::string_view name) {
    MX_TRY(check_name(name));
    MX_TRY_ASSIGN(fs::path dir, audio_dir());
    const int fd = open_recording(AT_FDCWD, (dir / fs::path(std::string(name))).c_str());
    if (fd < 0) return err(errno == ELOOP ? std::string(kLinkRefused) : os_error_text(errno));
    Result<Bytes> bytes = read_recording(fd);
    ::close(fd);
    return bytes;
}

Status delete_audio(std::string_view name) {
    MX_TRY(check_name(name));
    MX_TRY_ASSIGN(fs::path dir, audio_dir());
    const fs::path file = dir / fs::path(std::string(name));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
    return {};
}

Result<std::string> save_recording(std::span<const float> samples) {
    MX_TRY(audio_dir());
    MX_TRY_ASSIGN(Bytes stream, encode_recording(samples));
    return store_recording(stream);
}

Result<Bytes> encode_recording(std::span<const float> samples) {
    return encode_ogg_opus(samples_to_i16(samples), kArchiveBitrate);
}

Result<std::string> store_recording(const Bytes& stream) { return store_recording(stream, {}); }

Result<std::string> store_recording(const Bytes& stream, const std::function<void()>& written) {
    MX_TRY_ASSIGN(fs::path dir, audio_dir());
    MX_TRY_ASSIGN(fs::path marks, marks_path());
    MX_TRY(make_dirs(marks, 0700));
    // Written whole under a temporary name first, so a failed write never leaves a
    // truncated recording under an archive name.
    std::string tmp;
    const int fd = create_locked_temporary(dir, tmp);
    if (fd < 0) return err(os_error_text(errno));
    Status done = write_all(fd, stream);
    if (done && written) written();

    std::uint64_t ms = millis_since_epoch();
    int e = EEXIST;
    for (int tries = 0; done && tries < kMaxNameTries; ++tries, ++ms) {
        std::string name = fmt::format("{}.opus", ms);
        // Marked before it has the name, so the recording is never there without its mark.
        const fs::path mark = marks / name;
        const int m = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m < 0) {
            e = errno;
            if (e == EEXIST) continue;  // a mark a kill left: the name is not free
            break;
        }
        ::close(m);
        e = move_no_replace(tmp, dir / name);
        if (e == 0) {
            await_row(name, fd);  // the lock and the mark stay until the row is written
            return name;
        }
        ::unlink(mark.c_str());
        if (e != EEXIST) break;
    }
    if (done) done = err(os_error_text(e));
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::move(done).take_error();
}

}  // namespace mx
