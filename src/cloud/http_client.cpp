/*
 * Sends one POST with libcurl and collects the reply into an HttpOutcome. http_post builds a fresh
 * easy handle for each call and sends either a raw body or a multipart form. It installs two
 * callbacks that share a Transfer: on_header follows each response head to learn the final status
 * and when that head ended, and on_body appends the body up to kMaxReplyBytes. After the transfer,
 * a libcurl failure becomes error text, and status and responded keep their values only if a final
 * head had already arrived.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace mx::cloud {
namespace {

// The too_large flag lets http_post tell the size abort apart from other write errors, because
// libcurl reports both as the same kind of failure.
struct Transfer {
    HttpOutcome* out;
    bool too_large = false;
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // Returning fewer bytes than were offered makes libcurl stop with an error. The check runs
    // before the append, so the stored body never grows past the cap.
    if (t->out->body.size() + len > kMaxReplyBytes) {
        t->too_large = true;
        return 0;
    }
    t->out->body.append(p, len);
    return len;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(p, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new head starts (after a redirect or an interim 1xx): not final yet.
        t->out->responded = false;
        auto sp = line.find(' ');
        // For "HTTP/1.1 302 Found", strtol reads from "302 Found" and gives 302; a status line
        // with no space gives 0.
        t->out->status = sp == std::string_view::npos ? 0 : std::strtol(p + sp + 1, nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
        // An interim 1xx head's closing blank line is skipped, so only a head with status 200 or
        // more sets responded and head_at. A redirect's head sets them too, but the next "HTTP/"
        // line clears responded again.
        if (t->out->status >= 200) {
            t->out->responded = true;
            t->out->head_at = std::chrono::steady_clock::now();
        }
    }
    return len;
}

}  // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpOutcome http_post(const HttpRequest& req) {
    http_global_init();
    HttpOutcome out;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        out.error = "could not create an HTTP client";
        return out;
    }
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t{&out};

    curl_slist* headers = nullptr;
    for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                             curl_slist_free_all);

    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
    if (!req.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : req.form) {
            curl_mimepart* mp = curl_mime_addpart(mime.get());
            curl_mime_name(mp, part.name.c_str());
            curl_mime_data(mp, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(mp, part.file_name->c_str());
            if (part.content_type) curl_mime_type(mp, part.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first address may be plain http, but a redirect may only lead to https.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // With the 16 MiB cap, kMaxReplyBytes >> 20 is 16, so the text reads "response body
        // exceeds 16 MiB".
        if (t.too_large)
            out.error = fmt::format("response body exceeds {} MiB", kMaxReplyBytes >> 20);
        else
            out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // A failure that comes after the final head keeps that head's status, for example a 200
        // whose body went over the cap.
        if (!out.responded) out.status = 0;
    } else {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        out.status = code;
        // When the callback never saw a final head end, responded and head_at are set here at
        // completion, and the status comes from libcurl's last response code.
        if (!out.responded) {
            out.responded = true;
            out.head_at = std::chrono::steady_clock::now();
        }
    }
    return out;
}

}  // namespace mx::cloud
