// Model download: one GET streamed to "<model_file>.part", renamed into place when complete.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http_status.h"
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

std::once_flag g_curl_once;

// Target files with a download under way.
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

void send(const DownloadSink& sink, const DownloadEvent& ev) {
    if (!sink) return;
    try {
        (void)sink(ev);  // a failed send is not the download's failure
    } catch (...) {
    }
}

struct Transfer {
    CURL* curl = nullptr;
    const DownloadSink* sink = nullptr;
    std::uint64_t fallback_total = 0;
    fs::path part_path;

    int fd = -1;
    bool begun = false;
    long http_status = 0;  // set when the final reply was not 2xx
    std::string failure;   // file-system or internal failure, reported as is

    std::string pending;
    Clock::time_point pending_since{};
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    bool status_ok() {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code <= 299) return true;
        http_status = code;
        return false;
    }

    // The final reply's headers are in: check the status, fix the total, open the file.
    bool begin() {
        begun = true;
        if (!status_ok()) return false;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        total = length >= 0 ? static_cast<std::uint64_t>(length) : fallback_total;
        fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = os_error_text(errno);
            return false;
        }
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

    bool receive(const char* data, std::size_t n) {
        if (!begun && !begin()) return false;
        if (fd < 0) return false;
        if (pending.empty()) pending_since = Clock::now();
        pending.append(data, n);
        if (pending.size() >= kChunkBytes) return flush_pending();
        return true;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * nmemb;
    try {
        return t->receive(data, n) ? n : 0;
    } catch (const std::exception& e) {
        if (t->failure.empty()) t->failure = e.what();
        return 0;
    }
}

std::string http_failure_text(long code) {
    return fmt::format("Download failed: HTTP {} {}", code, http_reason_phrase(code));
}

std::string curl_failure_text(CURLcode code, const char* detail, const std::string& url) {
    std::string what = (detail && *detail) ? detail : curl_easy_strerror(code);
    return fmt::format("Download of {} failed: {}", url, what);
}

// Runs the transfer to its end; the error is the text the download ends with.
Status run_transfer(Transfer& t, const std::string& url, const char* detail) {
    CURLM* multi = curl_multi_init();
    if (!multi) return err(curl_failure_text(CURLE_FAILED_INIT, nullptr, url));
    curl_multi_add_handle(multi, t.curl);

    Status outcome;
    int running = 1;
    bool aborted = false;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            outcome = err(fmt::format("Download of {} failed: {}", url, curl_multi_strerror(mc)));
            aborted = true;
            break;
        }
        if (!running) break;
        int ready = 0;
        mc = curl_multi_poll(multi, nullptr, 0, kIdleMs, &ready);
        if (mc != CURLM_OK) {
            outcome = err(fmt::format("Download of {} failed: {}", url, curl_multi_strerror(mc)));
            aborted = true;
            break;
        }
        if (!t.pending.empty() && (ready == 0 || Clock::now() - t.pending_since >= kMaxChunkAge) &&
            !t.flush_pending()) {
            outcome = err(t.failure);
            aborted = true;
            break;
        }
    }

    CURLcode result = CURLE_OK;
    if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.curl) result = msg->data.result;
    }
    curl_multi_remove_handle(multi, t.curl);
    curl_multi_cleanup(multi);
    if (aborted) return outcome;

    if (t.http_status != 0) return err(http_failure_text(t.http_status));
    if (!t.failure.empty()) return err(t.failure);
    if (result != CURLE_OK) {
        // Report what did arrive before the failure.
        if (t.fd >= 0) (void)t.flush_pending();
        return err(curl_failure_text(result, detail, url));
    }
    // A reply without a body never reached the write callback.
    if (!t.begun && !t.begin()) {
        if (t.http_status != 0) return err(http_failure_text(t.http_status));
        return err(t.failure);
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

    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return err(curl_failure_text(CURLE_FAILED_INIT, nullptr, entry.url));
    char errbuf[CURL_ERROR_SIZE] = {0};

    Transfer t;
    t.curl = curl;
    t.sink = &on_progress;
    t.fallback_total = entry.size_bytes;
    t.part_path = target;
    t.part_path += ".part";

    curl_easy_setopt(curl, CURLOPT_URL, entry.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_secs);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    Status outcome = run_transfer(t, entry.url, errbuf);
    curl_easy_cleanup(curl);

    if (outcome && t.fd >= 0) {
        // Only a body that is whole and on disk may take the model's place.
        if (::fsync(t.fd) != 0) outcome = err(os_error_text(errno));
        int fd = std::exchange(t.fd, -1);
        if (::close(fd) != 0 && outcome) outcome = err(os_error_text(errno));
        if (outcome && ::rename(t.part_path.c_str(), target.c_str()) != 0)
            outcome = err(os_error_text(errno));
    }
    if (!outcome) {
        if (t.fd >= 0) ::close(std::exchange(t.fd, -1));
        ::unlink(t.part_path.c_str());
        return outcome;
    }

    DownloadEvent done;
    done.kind = DownloadEvent::Kind::Complete;
    send(on_progress, done);
    return {};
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
