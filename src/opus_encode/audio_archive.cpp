/*
 * Keeps the dictation archive folder and writes, reads and deletes its files. Every entry point
 * checks the name with is_archive_file_name before joining it onto audio_dir, and audio_dir makes
 * sure the folder tree exists on each call. save_recording is encode_recording followed by
 * store_recording. store_recording writes the stream whole to a temporary file and flushes it,
 * then moves it to a millisecond name without replacing anything, stepping to the next millisecond
 * when a name is taken.
 */
#include "opus_encode/audio_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/log.h"
#include "common/paths.h"

namespace mx {

namespace {

// Enough to step past any burst of saves within the same few milliseconds.
constexpr int kMaxNameTries = 10000;

// mkdir -p with `mode` for the folders it creates.
Status make_dirs(const fs::path& dir, mode_t mode) {
    // The folder itself is tried first, so when the tree already exists a single mkdir call
    // (failing with EEXIST) is all it costs.
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int e = errno;
    // The check parent_path() != dir ends the recursion at the root, whose parent is itself.
    // Example: for .../.murmelix/audio with no .murmelix yet, mkdir fails with ENOENT, the
    // recursive call creates .murmelix, and the retry creates audio.
    if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        MX_TRY(make_dirs(dir.parent_path(), mode));
        if (::mkdir(dir.c_str(), mode) == 0) return {};
        e = errno;
    }
    // EEXIST also comes back for a file of that name, so stat tells them apart: anything that is
    // not a folder is reported as ENOTDIR. stat follows links, so a link to a folder is accepted.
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
    // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a
    // huge unsigned value.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status write_all(int fd, const Bytes& bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than asked; the loop advances past what was written and retries
    // on EINTR until nothing is left.
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    // Flushed before the caller moves the file, so the archive name only ever appears on complete
    // data.
    if (::fsync(fd) != 0) return err(os_error_text(errno));
    return {};
}

// Moves `tmp` to `target` only when `target` does not exist yet. EEXIST means the name is
// taken. Falls back to link+unlink on file systems without RENAME_NOREPLACE.
int move_no_replace(const fs::path& tmp, const fs::path& target) {
    // RENAME_NOREPLACE checks and moves in one step, so two concurrent saves cannot both take the
    // same name.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS mean the flag is unsupported. Any other error, EEXIST included, goes
    // straight back.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link also fails with EEXIST when the target exists, which keeps the no-replace rule; only
    // then is the temporary name dropped.
    if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(tmp.c_str());
    return 0;
}

}  // namespace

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
    MX_TRY_ASSIGN(std::string content, read_file(dir / fs::path(std::string(name))));
    return Bytes(content.begin(), content.end());
}

Status delete_audio(std::string_view name) {
    MX_TRY(check_name(name));
    MX_TRY_ASSIGN(fs::path dir, audio_dir());
    const fs::path file = dir / fs::path(std::string(name));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
    return {};
}

Result<std::string> save_recording(std::span<const float> samples) {
    // Fails on a missing home folder before any encoding work is done.
    MX_TRY(audio_dir());
    MX_TRY_ASSIGN(Bytes stream, encode_recording(samples));
    return store_recording(stream);
}

Result<Bytes> encode_recording(std::span<const float> samples) {
    return encode_ogg_opus(samples_to_i16(samples), kArchiveBitrate);
}

Result<std::string> store_recording(const Bytes& stream) {
    MX_TRY_ASSIGN(fs::path dir, audio_dir());
    // Written whole under a temporary name first, so a failed write never leaves a
    // truncated recording under an archive name.
    std::string tmp = (dir / ".recording-XXXXXX").string();
    // mkostemp fills in the XXXXXX inside tmp's own buffer, so tmp then holds the real name used
    // by unlink and the move below.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return err(os_error_text(errno));
    Status written = write_all(fd, stream);
    // A close failure is recorded only if the write succeeded; the first error wins.
    if (::close(fd) != 0 && written) written = err(os_error_text(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return std::move(written).take_error();
    }

    std::uint64_t ms = millis_since_epoch();
    int e = EEXIST;
    // Example: if 1000.opus is taken, 1001.opus is tried next, and so on for up to kMaxNameTries
    // names. When all of them are taken, e is still EEXIST.
    for (int tries = 0; tries < kMaxNameTries; ++tries, ++ms) {
        std::string name = fmt::format("{}.opus", ms);
        e = move_no_replace(tmp, dir / name);
        if (e == 0) return name;
        // Any error other than a taken name ends the search at once.
        if (e != EEXIST) break;
    }
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
}

}  // namespace mx
