// Model download: one GET streamed to "<model_file>.part", renamed into place when complete.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http_status.h"
#include "common/http_transport.h"
#include "common/log.h"
#include "common/paths.h"
#include "model_manager/model_manager.h"

namespace mx {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes gathered before they are written and reported as one chunk. TLS hands data over in
// 16 KiB records; a message per record would flood the page during a multi-GB download.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr long kReceiveBufferBytes = 512 * 1024;
// A pending chunk is delivered once the connection has been quiet this long, or at the latest
// after kMaxChunkAge, so slow links still show steady progress.
constexpr int kIdleMs = 50;
constexpr auto kMaxChunkAge = std::chrono::milliseconds(250);

constexpr std::string_view kPartSuffix = ".part";

// Target files with a download under way in this process. Other instances of the program see
// a download by the lock on its partial file (lock_part).
std::mutex g_running_mutex;
std::set<std::string> g_running;

class RunningClaim {
  public:
    explicit RunningClaim(std::string key) : key_(std::move(key)) {
        std::lock_guard<std::mutex> g(g_running_mutex);
        claimed_ = g_running.insert(key_).second;
    }
    ~RunningClaim() {
        if (!claimed_) return;
        std::lock_guard<std::mutex> g(g_running_mutex);
        g_running.erase(key_);
    }
    RunningClaim(const RunningClaim&) = delete;
    RunningClaim& operator=(const RunningClaim&) = delete;
    bool claimed() const { return claimed_; }

  private:
    std::string key_;
    bool claimed_ = false;
};

enum class PartLock { Taken, Held, Failed };

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a partial file and locks it without waiting: Held when a download in another process
// has it. Locked, it must still be the file at `path`, since a leftover sweep elsewhere may have
// removed it in between; a download then makes a new one, a sweep leaves it. errno on Failed.
PartLock lock_part(const fs::path& path, bool download, int& fd_out) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = download ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
                                : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return PartLock::Failed;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return e == EWOULDBLOCK ? PartLock::Held : PartLock::Failed;
        }
        struct stat opened {};
        struct stat named {};
        const int at_path = download ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
        if (::fstat(fd, &opened) == 0 && at_path == 0 && same_file(opened, named)) {
            fd_out = fd;
            return PartLock::Taken;
        }
        ::close(fd);
        if (!download) break;
    }
    errno = ENOENT;
    return PartLock::Failed;
}

void send(const DownloadSink& sink, const DownloadEvent& ev) {
    if (!sink) return;
    try {
        (void)sink(ev);  // a failed send is not the download's failure
    } catch (...) {
    }
}

struct Transfer {
    const DownloadSink* sink = nullptr;
    std::uint64_t fallback_total = 0;
    fs::path part_path;

    int fd = -1;
    long http_status = 0;  // set when the final reply was not 2xx
    std::string failure;   // file-system or internal failure, reported as is

    std::string pending;
    Clock::time_point pending_since{};
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    // The partial file, locked for the whole download and emptied of any earlier attempt.
    Status open_part(std::string_view model_id) {
        switch (lock_part(part_path, true, fd)) {
            case PartLock::Taken:
                break;
            case PartLock::Held:
                return err(fmt::format("Download already in progress: {}", model_id));
            case PartLock::Failed:
                return err(os_error_text(errno));
        }
        if (::ftruncate(fd, 0) != 0) return err(os_error_text(errno));
        return {};
    }

    // The final reply's head is in: check the status, fix the total.
    bool begin(const http::Head& head) {
        if (head.status < 200 || head.status > 299) {
            http_status = head.status;
            return false;
        }
        total = head.content_length.value_or(fallback_total);
        return true;
    }

    bool flush_pending() {
        if (pending.empty()) return true;
        const char* p = pending.data();
        std::size_t n = pending.size();
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure = os_error_text(errno);
                return false;
            }
            if (w == 0) {
                failure = "failed to write whole buffer";
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        downloaded += pending.size();
        pending.clear();
        DownloadEvent ev;
        ev.kind = DownloadEvent::Kind::Progress;
        ev.progress.downloaded = downloaded;
        ev.progress.total = total;
        ev.progress.percent =
            total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
        send(*sink, ev);
        return true;
    }

    bool receive(std::string_view data) {
        if (pending.empty()) pending_since = Clock::now();
        pending.append(data);
        if (pending.size() >= kChunkBytes) return flush_pending();
        return true;
    }

    // A pending chunk goes out once the connection has been quiet, or has waited long enough.
    bool tick(bool quiet) {
        if (pending.empty() || (!quiet && Clock::now() - pending_since < kMaxChunkAge)) return true;
        return flush_pending();
    }
};

std::string http_failure_text(long code) {
    return fmt::format("Download failed: HTTP {} {}", code, http_reason_phrase(code));
}

std::string transport_failure_text(const std::string& url, const std::string& what) {
    return fmt::format("Download of {} failed: {}", url, what);
}

// Runs the transfer to its end; the error is the text the download ends with.
Status run_transfer(Transfer& t, const std::string& url, const DownloadOptions& options) {
    http::Request req;
    req.url = url;
    // The catalogue is the user's: its addresses may use plain http, and so may redirects.
    req.plain_http = http::PlainHttp::Anywhere;
    req.plain_http_redirects = true;
    req.stall_timeout_secs = options.stall_timeout_secs;
    req.max_body_bytes = http::kNoBodyLimit;  // written to disk as it comes, never kept
    req.receive_buffer_bytes = kReceiveBufferBytes;
    req.tick_ms = kIdleMs;
    req.on_head = [&](const http::Head& head) { return t.begin(head); };
    req.on_data = [&](std::string_view chunk) { return t.receive(chunk); };
    req.on_tick = [&](bool quiet) { return t.tick(quiet); };
    http::Response r = http::perform(req);

    if (t.http_status != 0) return err(http_failure_text(t.http_status));
    if (!t.failure.empty()) return err(t.failure);
    if (!r.error.empty()) {
        (void)t.flush_pending();  // report what did arrive before the failure
        return err(transport_failure_text(url, r.error));
    }
    if (!t.flush_pending()) return err(t.failure);
    return {};
}

}  // namespace

ordered_json download_event_to_json(const DownloadEvent& event) {
    ordered_json j = ordered_json::object();
    switch (event.kind) {
        case DownloadEvent::Kind::Progress: {
            j["event"] = "Progress";
            ordered_json d = ordered_json::object();
            d["downloaded"] = event.progress.downloaded;
            d["total"] = event.progress.total;
            d["percent"] = event.progress.percent;
            j["data"] = std::move(d);
            break;
        }
        case DownloadEvent::Kind::Extracting:
            j["event"] = "Extracting";
            break;
        case DownloadEvent::Kind::Complete:
            j["event"] = "Complete";
            break;
        case DownloadEvent::Kind::Error: {
            j["event"] = "Error";
            ordered_json d = ordered_json::object();
            d["message"] = event.message;
            j["data"] = std::move(d);
            break;
        }
    }
    return j;
}

std::string serialize_download_event(const DownloadEvent& event) {
    return dump_json(download_event_to_json(event));
}

Status download_model(std::string_view model_id, const DownloadSink& on_progress,
                      const DownloadOptions& options) {
    MX_TRY_ASSIGN(ModelLookup entry, find_model_config(model_id));
    MX_TRY_ASSIGN(fs::path target, model_path(model_id, entry.model_file));
    const fs::path folder = target.parent_path();

    (void)ensure_data_dir();  // keeps ~/.murmelix private when the download creates it
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(os_error_text(ec.value()));

    RunningClaim claim(target.string());
    if (!claim.claimed()) return err(fmt::format("Download already in progress: {}", model_id));

    Transfer t;
    t.sink = &on_progress;
    t.fallback_total = entry.size_bytes;
    t.part_path = target;
    t.part_path += kPartSuffix;
    MX_TRY(t.open_part(model_id));

    Status outcome = run_transfer(t, entry.url, options);

    if (outcome) {
        // Only a body that is whole and on disk may take the model's place; the lock is kept
        // until it has.
        if (::fsync(t.fd) != 0) outcome = err(os_error_text(errno));
        if (outcome && ::rename(t.part_path.c_str(), target.c_str()) != 0)
            outcome = err(os_error_text(errno));
    }
    if (!outcome) ::unlink(t.part_path.c_str());
    if (::close(std::exchange(t.fd, -1)) != 0 && outcome) outcome = err(os_error_text(errno));
    if (!outcome) return outcome;

    DownloadEvent done;
    done.kind = DownloadEvent::Kind::Complete;
    send(on_progress, done);
    return {};
}

void remove_interrupted_downloads() {
    auto dir = models_dir();
    if (!dir) return;
    std::error_code ec;
    for (fs::directory_iterator model(*dir, ec), end; !ec && model != end; model.increment(ec)) {
        std::error_code e;
        if (!model->is_directory(e)) continue;
        for (fs::directory_iterator file(model->path(), e); !e && file != end; file.increment(e)) {
            const fs::path part = file->path();
            const std::string name = part.filename();
            if (name.size() <= kPartSuffix.size() || !name.ends_with(kPartSuffix)) continue;
            fs::path target = part;
            target.replace_filename(name.substr(0, name.size() - kPartSuffix.size()));
            RunningClaim claim(target.string());
            if (!claim.claimed()) continue;  // a download of this process
            int fd = -1;
            if (lock_part(part, false, fd) != PartLock::Taken) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(part.c_str()) != 0)
                logf("[setup] Could not remove {}: {}", part.string(), os_error_text(errno));
            ::close(fd);
        }
    }
}

void start_download_model(std::string model_id, DownloadSink on_progress,
                          std::function<void(Status)> on_done, DownloadOptions options) {
    auto body = [model_id = std::move(model_id), on_progress = std::move(on_progress), on_done,
                 options]() {
        Status s;
        try {
            s = download_model(model_id, on_progress, options);
        } catch (const std::exception& e) {
            s = err(e.what());
        } catch (...) {
            s = err("download failed");
        }
        if (on_done) on_done(std::move(s));
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        if (on_done) on_done(err("failed to spawn thread"));
    }
}

}  // namespace mx
