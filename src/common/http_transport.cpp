/*
 * Performs one HTTP request with libcurl under a per-request policy and fills a Response. perform
 * checks the address against the plain-http rule, then builds and configures an easy handle with
 * its headers and an optional form. It passes the handle to run, which drives it through the multi
 * interface so that on_tick can watch progress or stop it. Transfer holds the state shared with
 * the callbacks: it refuses https-to-http redirects and oversized bodies, reports the final head
 * once through on_head, and streams or stores the body. perform then turns the way the transfer
 * ended into responded, status and error text.
 */
#include "common/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/http_test_switches.h"

namespace mx::http {
namespace {

using Clock = std::chrono::steady_clock;

// Exact multiples of a MiB are shown in MiB and everything else in bytes: 16777216 gives "16 MiB",
// while 1572864 gives "1572864 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// Compares ASCII without regard to case, because header names and URL schemes are
// case-insensitive; the unsigned char casts keep tolower defined for bytes above 127.
bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

// Lives on perform's stack and holds references to perform's Request and Response, both of which
// outlive the transfer.
struct Transfer {
    Transfer(const Request& r, Response& o, CURL* c) : req(r), out(o), curl(c) {}
    const Request& req;
    Response& out;
    CURL* curl;

    // The head being read (the server's only: CONNECT answers are suppressed).
    long head_status = 0;
    bool head_done = false;
    bool head_redirects = false;  // a 3xx with a Location: libcurl follows it
    bool head_reported = false;
    // run clears this at each tick, so on_tick learns whether the last interval was quiet.
    bool received = false;  // bytes arrived since the last tick
    std::uint64_t body_bytes = 0;
    // Lets perform tell this deliberate stop of an error body apart from a failure, so it can
    // return without error text.
    bool cut = false;  // we ended the reading on purpose
    std::string failure;

    // A redirect head that libcurl will follow is not the final answer, so its status is neither
    // reported nor treated as a response.
    bool following() const { return head_redirects && req.max_redirects > 0; }

    // Uses the announced Content-Length; an unknown length, given as -1, never counts as over the
    // cap.
    bool announced_over_cap() const {
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length >= 0 && static_cast<std::uint64_t>(length) > req.max_body_bytes;
    }

    // Publishes the status and announced length, then asks on_head. A refusal marks the Response
    // stopped and returns false, which body turns into an abort.
    bool report_head() {
        head_reported = true;
        out.status = head_status;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) out.content_length = static_cast<std::uint64_t>(length);
        if (!req.on_head) return true;
        if (req.on_head(Head{out.status, out.content_length})) return true;
        out.stopped = true;
        return false;
    }

    // Returning anything other than the line's size makes libcurl abort the transfer, and that is
    // how each refusal below ends it.
    std::size_t header(std::string_view line) {
        received = true;
        if (line.rfind("HTTP/", 0) == 0) {
            // A new head: after a redirect, an interim 1xx, or the first.
            auto sp = line.find(' ');
            // For "HTTP/1.1 404 Not Found", the three digits after the first space give 404;
            // "HTTP/2 200" gives 200; a line with no space gives 0.
            head_status =
                sp == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
            head_done = false;
            head_redirects = false;
        } else if (line == "\r\n" || line == "\n") {
            // Requiring status 200 or more skips interim 1xx heads, and head_done means only the
            // first blank line of a head is acted on.
            if (head_status >= 200 && !head_done) {
                head_done = true;
                out.head_at = Clock::now();
                // Only a final 2xx head is refused early: an error status's body is capped
                // separately, and a followed redirect's length says nothing about the final body.
                if (!following() && ok_status(head_status) && announced_over_cap()) {
                    // Refused before the body: it could only end in the same error.
                    failure =
                        fmt::format("response body exceeds {}", size_text(req.max_body_bytes));
                    out.too_large = true;
                    return 0;
                }
            }
        } else if (head_status >= 300 && head_status <= 399 &&
                   starts_with_nocase(line, "location:")) {
            head_redirects = true;
            if (req.max_redirects > 0) {
                // The text after "location:" still carries its leading spaces and line end;
                // downgrade trims them off.
                if (auto to = downgrade(line.substr(std::string_view("location:").size()))) {
                    // What came over https must not continue over plain http, where it could
                    // be changed on the way.
                    failure = fmt::format("refused a redirect from https to plain http ({})", *to);
                    return 0;
                }
            }
        }
        return line.size();
    }

    // The scheme, host and port of a redirect's target when it leads from https to plain http.
    std::optional<std::string> downgrade(std::string_view location) const {
        // Returns none when the current address is not https, the Location is empty or cannot be
        // parsed, or the resolved scheme is not http. For example, a relative /next stays on https
        // and gives none.
        const char* current = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
            !starts_with_nocase(current, "https:"))
            return std::nullopt;
        const auto first = location.find_first_not_of(" \t");
        const auto last = location.find_last_not_of(" \t\r\n");
        if (first == std::string_view::npos) return std::nullopt;
        const std::string target(location.substr(first, last - first + 1));
        // Resolved against the current address as the redirect itself will be.
        std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>> u(curl_url());
        char* scheme = nullptr;
        if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
            curl_url_set(u.get(), CURLUPART_URL, target.c_str(),
                         CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
            curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
            return std::nullopt;
        const bool plain = std::string_view(scheme) == "http";
        curl_free(scheme);
        if (!plain) return std::nullopt;
        char* host = nullptr;
        char* port = nullptr;
        // A port is present only when the target names one, so otherwise the shown text has no
        // colon; a missing host leaves the host part empty.
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
        curl_url_get(u.get(), CURLUPART_PORT, &port, 0);
        std::string shown =
            fmt::format("http://{}{}{}", host ? host : "", port ? ":" : "", port ? port : "");
        curl_free(host);
        curl_free(port);
        return shown;
    }

    // The first body byte reports the head, so on_head sees the status and length before any data
    // arrives; the size cap counts every byte, whether streamed or stored.
    std::size_t body(const char* data, std::size_t n) {
        received = true;
        if (!head_reported && !report_head()) return 0;
        if (body_bytes + n > req.max_body_bytes) {
            failure = fmt::format("response body exceeds {}", size_text(req.max_body_bytes));
            out.too_large = true;
            return 0;
        }
        body_bytes += n;
        if (req.on_data) {
            if (req.on_data(std::string_view(data, n))) return n;
            out.stopped = true;
            return 0;
        }
        // Error bodies are kept only up to max_error_body_bytes. With a 4096 cap, 4000 bytes
        // stored and 200 arriving, 96 are appended and the read ends.
        if (!ok_status(out.status) && out.body.size() + n > req.max_error_body_bytes) {
            out.body.append(data, req.max_error_body_bytes - out.body.size());
            out.body_cut = true;
            cut = true;
            return 0;
        }
        out.body.append(data, n);
        return n;
    }
};

// Exceptions must not cross libcurl's C frames, so they become the failure text and the 0 return
// aborts the transfer.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->header(std::string_view(p, size * n));
    } catch (const std::exception& e) {
        t->failure = e.what();
        return 0;
    }
}

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return t->body(p, size * n);
    } catch (const std::exception& e) {
        t->failure = e.what();
        return 0;
    }
}

void free_easy(CURL* c) { curl_easy_cleanup(c); }
void free_multi(CURLM* m) { curl_multi_cleanup(m); }
using Easy = std::unique_ptr<CURL, Deleter<CURL, free_easy>>;
using Multi = std::unique_ptr<CURLM, Deleter<CURLM, free_multi>>;
using Slist = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;
using Mime = std::unique_ptr<curl_mime, Deleter<curl_mime, curl_mime_free>>;

void configure(CURL* h, const Request& req, Transfer& t, char* errbuf, curl_slist* headers,
               curl_mime* mime) {
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const std::string pem = testing::trusted_certificates(); !pem.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, pem.c_str());
    // Never limits libcurl itself to https, on top of check_url's own check; a redirect may reach
    // plain http only when plain_http_redirects is set.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                     req.plain_http == PlainHttp::Never ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.plain_http_redirects ? "http,https" : "https");
    // With no redirects allowed, a 3xx response is the final answer, and following() stays false
    // for it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.max_redirects);
    curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
    // A proxy's tunnel answer never reaches the header callback: the status is the server's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    // A positive timeout_ms bounds the whole transfer; otherwise the transfer is aborted only when
    // it stays below one byte per second for stall_timeout_secs.
    if (req.timeout_ms > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    } else {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.stall_timeout_secs);
    }
    if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
    if (req.receive_buffer_bytes > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.receive_buffer_bytes);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (mime) {
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else if (req.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
}

// Drives the transfer with the multi interface so that on_tick runs while bytes are awaited.
// The transfer's own result, or none when a tick stopped it.
std::optional<CURLcode> run(CURL* h, const Request& req, Transfer& t, std::string& multi_error) {
    Multi multi(curl_multi_init());
    if (!multi) {
        multi_error = "could not create an HTTP client";
        return CURLE_FAILED_INIT;
    }
    curl_multi_add_handle(multi.get(), h);
    std::optional<CURLcode> result;
    int running = 1;
    while (running) {
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc == CURLM_OK && running) {
            int ready = 0;
            // Waits up to tick_ms, or one second when there is no on_tick. The poll can return
            // early on activity, so on_tick may run more often than every tick_ms.
            mc = curl_multi_poll(multi.get(), nullptr, 0, req.on_tick ? req.tick_ms : 1000, &ready);
            if (mc == CURLM_OK && req.on_tick) {
                // quiet is true when neither header nor body bytes arrived since the previous
                // tick.
                const bool quiet = !t.received;
                t.received = false;
                bool go_on = false;
                try {
                    go_on = req.on_tick(quiet);
                } catch (const std::exception& e) {
                    t.failure = e.what();
                }
                // A false return or a thrown exception ends the loop with no result; only a false
                // return marks the Response stopped.
                if (!go_on) {
                    if (t.failure.empty()) t.out.stopped = true;
                    break;
                }
            }
        }
        // A failure of the multi interface is returned as CURLE_FAILED_INIT, with its own text in
        // multi_error.
        if (mc != CURLM_OK) {
            multi_error = curl_multi_strerror(mc);
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Only a finished transfer has a DONE message carrying its CURLcode; a loop that was broken
    // off returns none or the failure code.
    if (!running) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

Status check_url(std::string_view url, PlainHttp plain) {
    const bool https = url.rfind("https://", 0) == 0;
    const bool http = url.rfind("http://", 0) == 0;
    if (!https && !http) return err(fmt::format("not an http or https address: {}", url));
    std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>> u(curl_url());
    char* host = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return err(fmt::format("not a valid address: {}", url));
    std::string h = host;
    curl_free(host);
    // Never refuses plain http outright, ToLoopback allows it only to a loopback host, and any
    // other value allows it.
    if (http &&
        (plain == PlainHttp::Never || (plain == PlainHttp::ToLoopback && !is_loopback_host(h))))
        return err(fmt::format("plain http is not allowed to {}", h));
    return {};
}

Response perform(const Request& req) {
    global_init();
    Response out;
    if (auto ok = check_url(req.url, req.plain_http); !ok) {
        out.error = ok.error();
        return out;
    }
    Easy easy(curl_easy_init());
    if (!easy) {
        out.error = "could not create an HTTP client";
        return out;
    }
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t{req, out, h};

    curl_slist* list = nullptr;
    for (const auto& line : req.headers) list = curl_slist_append(list, line.c_str());
    if (req.post) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    Slist headers(list);

    Mime mime;
    if (req.post && !req.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : req.form) {
            curl_mimepart* mp = curl_mime_addpart(mime.get());
            curl_mime_name(mp, part.name.c_str());
            curl_mime_data(mp, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(mp, part.file_name->c_str());
            if (part.content_type) curl_mime_type(mp, part.content_type->c_str());
        }
    }
    configure(h, req, t, errbuf, headers.get(), mime.get());

    std::string multi_error;
    std::optional<CURLcode> rc = run(h, req, t, multi_error);

    // On success the head is reported here if no body byte reported it, so on_head runs even for
    // empty bodies; its return value is ignored.
    if (rc == CURLE_OK) {
        out.responded = true;
        if (out.head_at == Clock::time_point{}) out.head_at = Clock::now();
        if (!t.head_reported) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            t.head_status = code;
            (void)t.report_head();
        }
        return out;
    }
    // Ended early: by the caller, by our own cut of an error body, or by a failure.
    out.responded = t.head_done && !t.following();
    if (out.responded && !t.head_reported) out.status = t.head_status;
    // A stop by the caller, or an error body cut short, ends without error text; otherwise the
    // error text comes from the first source that has one.
    if (out.stopped || (t.cut && t.failure.empty())) return out;
    if (!t.failure.empty())
        out.error = t.failure;
    else if (!multi_error.empty())
        out.error = multi_error;
    else if (errbuf[0])
        out.error = errbuf;
    else
        out.error = rc ? curl_easy_strerror(*rc) : "the transfer was stopped";
    return out;
}

}  // namespace mx::http
