/*
 * Sends recorded audio and text to the dictation web service with a bearer token. Every call first
 * builds a frame from the token and base address, taken from the parameters or else from the
 * stored settings. It refuses a base that is neither https nor plain http to a loopback host.
 * Dictation and polishing then run through with_attempts, which repeats the request on no response
 * or a status outside 200-299 and turns a 2xx body into a typed result. Validation makes one
 * attempt and treats any failure as a pass.
 */
#include "cloud/cloud.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "common/http_status.h"
#include "common/http_transport.h"
#include "common/json.h"
#include "common/json_strict.h"
#include "common/log.h"
#include "common/unicode.h"
#include "db/database.h"

#ifndef MURMELIX_API_BASE_URL
// Build-time default, used when neither the parameters nor the `api_base_url` setting give a base
// address.
#define MURMELIX_API_BASE_URL "https://api.murmelix.app"
#endif

namespace mx {
namespace {

using Clock = std::chrono::steady_clock;

// cloud_sign_in_refused compares error texts with this constant and with kDamagedToken exactly, so
// each message must come from the constant itself.
constexpr const char* kDictateSignIn =
    "Cloud dictation requires sign-in. Please sign in to use cloud features.";
constexpr const char* kDamagedToken = "The stored sign-in token is damaged. Please sign in again.";
// What an error reply may put into the last-error text: it is logged and reaches the page.
constexpr std::size_t kQuotedBodyBytes = 4096;
// A reply larger than this is refused unread.
constexpr std::uint64_t kReplyCapBytes = 16u << 20;

// Splits the nanoseconds into whole seconds and remainder to keep float precision: 2500000000 ns
// gives 2 + 0.5 = 2.5; a negative span counts as 0.
float seconds_between(Clock::time_point a, Clock::time_point b) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    if (d < 0) d = 0;
    return static_cast<float>(d / 1000000000) + static_cast<float>(d % 1000000000) / 1e9f;
}

// One decimal place: 2.46 s becomes "2.5".
std::string secs(float s) { return fmt::format("{:.1f}", s); }

// True for any C0 control byte or DEL; bytes of 0x80 and above, as in UTF-8 text, pass.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The token and the audio only go to https, or to http on this machine.
Status check_base_url(const std::string& base) {
    // The refused address is quoted with its control bytes escaped, since the message is logged
    // and shown.
    auto refuse = [&] {
        return err(
            fmt::format("Refusing to contact the web service at {}: the address must use https (or "
                        "http to this "
                        "computer) and carry no user name or password",
                        escape_control(base)));
    };
    bool https = base.rfind("https://", 0) == 0;
    bool http = base.rfind("http://", 0) == 0;
    if (!https && !http) return refuse();
    std::string_view rest = std::string_view(base).substr(https ? 8 : 7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Any @ in the authority (a user name or password) or a control byte anywhere in the address
    // is refused for both schemes.
    if (authority.empty() || authority.find('@') != std::string_view::npos || has_control(base))
        return refuse();
    if (http) {
        std::string_view host = authority;
        // A bracketed IPv6 literal keeps its brackets for the loopback test, so "[::1]:8080" gives
        // "[::1]", and a missing ] is refused; otherwise the text after the last colon is the
        // port, so "localhost:3000" gives "localhost".
        if (host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return refuse();
            host = host.substr(0, close + 1);
        } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            host = host.substr(0, colon);
        }
        if (!http::is_loopback_host(host)) return refuse();
    }
    return {};
}

struct Frame {
    std::string token;
    std::string base;
};

// Token (empty when signed out) and trusted base address.
Result<Frame> read_frame(const CloudParams& params) {
    Frame f;
    // A token given in the parameters wins over the stored `auth_token`; a missing setting counts
    // as signed out.
    f.token = params.token ? *params.token : read_setting("auth_token").value_or("");
    // Signed out: the frame comes back with an empty base and no address check, and each caller
    // decides what that means.
    if (f.token.empty()) return f;
    // A control byte would break the Authorization header line, so such a token is reported as
    // damaged instead of being sent.
    if (has_control(f.token)) return err(kDamagedToken);
    f.base = params.base_url ? *params.base_url : read_setting("api_base_url").value_or("");
    if (f.base.empty()) f.base = MURMELIX_API_BASE_URL;
    MX_TRY(check_base_url(f.base));
    return f;
}

// Drops the bytes of a UTF-8 sequence that the cut left incomplete.
std::string_view whole_characters(std::string_view s) {
    // Counts up to three trailing continuation bytes: for a string ending E2 82, back is 1, the
    // lead E2 needs 3 bytes, 3 > 2, so both bytes go.
    std::size_t end = s.size(), back = 0;
    while (back < 3 && end > back && (static_cast<unsigned char>(s[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (end > back) {
        const auto lead = static_cast<unsigned char>(s[end - 1 - back]);
        const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A complete final sequence, or an ASCII ending, keeps the whole string.
        if (len > back + 1) return s.substr(0, end - 1 - back);
    }
    return s;
}

// "HTTP {}: {}". A body that could not be read whole counts as empty; a long one is quoted up to
// its first kQuotedBodyBytes bytes, with a mark that the rest was cut.
std::string status_text(const http::Response& r) {
    std::string body;
    // A reply whose body was not read whole has a transport error, and its body is left out of the
    // text.
    if (r.error.empty()) {
        body = sanitize_utf8(r.body_cut ? whole_characters(r.body) : std::string_view(r.body));
        if (r.body_cut) body += fmt::format(" [reply cut after {} bytes]", kQuotedBodyBytes);
    }
    // The text starts "HTTP " plus the three-digit status and a space, which cloud_sign_in_refused
    // looks for.
    return fmt::format("HTTP {} {}: {}", r.status, http_reason_phrase(r.status), body);
}

std::string local_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a local tm; the ten-character date plus NUL fits the 16-byte buffer.
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

std::string polish_body(const std::string& system_prompt, const std::string& text) {
    // ordered_json keeps the keys in this order: system_prompt, then text.
    ordered_json body = {{"system_prompt", system_prompt}, {"text", text}};
    return dump_json(body);
}

http::Request service_post(const Frame& f, const char* path, long timeout_ms) {
    http::Request req;
    req.url = fmt::format("{}{}", f.base, path);
    req.post = true;
    // Plain http is allowed only to a loopback host, the same rule check_base_url applies; error
    // bodies are read up to kQuotedBodyBytes.
    req.plain_http = http::PlainHttp::ToLoopback;
    req.timeout_ms = timeout_ms;
    req.max_error_body_bytes = kQuotedBodyBytes;
    req.max_body_bytes = kReplyCapBytes;
    // Every request carries the token as a bearer Authorization header; callers append further
    // headers after it.
    req.headers = {"Authorization: Bearer " + f.token};
    return req;
}

http::Request polish_request(const Frame& f, const std::string& body, long timeout_ms) {
    http::Request req = service_post(f, "/api/v1/polish", timeout_ms);
    req.headers.push_back("Content-Type: application/json");
    req.body = body;
    return req;
}

// The log lines and messages of one call. The no-response line gets the attempt, the limit,
// the error and the seconds; a line without a place for the seconds leaves them out.
struct CallTexts {
    // Format strings filled at run time through fmt::runtime, so their placeholders must match the
    // arguments with_attempts passes.
    const char* no_response;
    const char* perf;
    const char* status_failed;
    const char* parse_error;
    const char* too_large;  // the reply passed kReplyCapBytes (in MiB)
    const char* final_error;
};

constexpr CallTexts kDictate{
    "[cloud] dictate attempt {}/{} failed: {}",
    "[perf] Cloud dictate network: {}s (attempt {})",
    "[cloud] dictate attempt {} failed: {}",
    "Cloud dictate parse error: {}",
    "Cloud dictate reply too large: the service sent more than {} MiB",
    "Cloud dictation failed after {} attempts. Please check your network connection. Last error: "
    "{}",
};

constexpr CallTexts kPolish{
    "[cloud] Polish attempt {}/{} failed: {} ({}s)",
    "[perf] Cloud polish network: {}s (via Worker proxy, attempt {})",
    "[cloud] Polish attempt {} failed: {}",
    "Cloud polish parse error: {}",
    "Cloud polish reply too large: the service sent more than {} MiB",
    "Cloud polish failed after {} attempts. Please check your network connection. Last error: {}",
};

// The frame's attempts: no response or a status outside 200-299 is tried again after a pause,
// up to kCloudAttempts times; a reply in 200-299 ends the call with what `read` makes of it.
template <class T>
Result<T> with_attempts(const CallTexts& texts, const CloudParams& params,
                        const std::function<http::Request()>& request,
                        const std::function<Result<T>(const std::string&)>& read) {
    std::string last_error;
    // request() is called again for each attempt, so values made per attempt, like the dictation's
    // date header, are fresh.
    for (int attempt = 1; attempt <= kCloudAttempts; ++attempt) {
        http::Request req = request();
        auto start = Clock::now();
        http::Response r = http::perform(req);
        if (!r.responded) {
            last_error = r.error;
            log_line(fmt::format(fmt::runtime(texts.no_response), attempt, kCloudAttempts,
                                 escape_control(r.error),
                                 secs(seconds_between(start, Clock::now()))));
        } else {
            // Timed up to the arrival of the reply head, not the end of the body.
            log_line(fmt::format(fmt::runtime(texts.perf), secs(seconds_between(start, r.head_at)),
                                 attempt));
            // Once a 2xx arrives, a reply that is too large, a transport error or a body that does
            // not parse ends the call without retrying.
            if (ok_status(r.status)) {
                // The same reply would come again: no further attempt.
                if (r.too_large)
                    return err(fmt::format(fmt::runtime(texts.too_large), kReplyCapBytes >> 20));
                if (!r.error.empty())
                    return err(fmt::format(fmt::runtime(texts.parse_error), r.error));
                auto v = read(r.body);
                if (!v) return err(fmt::format(fmt::runtime(texts.parse_error), v.error()));
                return v;
            }
            // Only the latest failure's text is kept for the final message.
            last_error = status_text(r);
            log_line(fmt::format(fmt::runtime(texts.status_failed), attempt,
                                 escape_control(last_error)));
        }
        // No pause follows the last attempt.
        if (attempt < kCloudAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(params.retry_pause_ms));
    }
    // The final message gives the attempt count, then the last failure: a transport error or a
    // status text.
    return err(fmt::format(fmt::runtime(texts.final_error), kCloudAttempts, last_error));
}

}  // namespace

void cloud_global_init() { http::global_init(); }

Result<DictateResult> DictateResult::deserialize(const std::string& body) {
    // Strict parsing; a missing raw_text or final_text fails the whole reply, while language may
    // be absent.
    MX_TRY_ASSIGN(json j, parse_json_strict(body));
    DictateResult r;
    MX_TRY_ASSIGN(r.raw_text, json_required_string(j, "raw_text"));
    MX_TRY_ASSIGN(r.final_text, json_required_string(j, "final_text"));
    MX_TRY_ASSIGN(r.language, json_optional_string(j, "language"));
    return r;
}

Result<TextResponse> TextResponse::deserialize(const std::string& body) {
    MX_TRY_ASSIGN(json j, parse_json_strict(body));
    TextResponse r;
    MX_TRY_ASSIGN(r.text, json_required_string(j, "text"));
    return r;
}

Result<DictateResult> cloud_dictate(std::string audio, const CloudDictateOptions& options,
                                    const CloudParams& params) {
    MX_TRY_ASSIGN(Frame f, read_frame(params));
    if (f.token.empty()) return err(kDictateSignIn);
    // Builds a fresh multipart request on each attempt from the same audio and options; an unset
    // language or target is left out rather than sent empty.
    auto request = [&] {
        http::Request req = service_post(f, "/api/v1/dictate", params.dictate_timeout_ms);
        req.form.push_back({"audio", audio, "audio.ogg", "audio/ogg"});
        req.form.push_back({"polish_preset", options.polish_preset, {}, {}});
        // Sent as the literal text "true" or "false".
        req.form.push_back({"auto_polish", options.auto_polish ? "true" : "false", {}, {}});
        if (options.input_language)
            req.form.push_back({"input_language", *options.input_language, {}, {}});
        if (options.translate_to)
            req.form.push_back({"translate_to", *options.translate_to, {}, {}});
        // Each attempt carries the date it is made on.
        req.headers.push_back("X-Client-Date: " + local_date());
        return req;
    };
    return with_attempts<DictateResult>(kDictate, params, request, DictateResult::deserialize);
}

// "...Last error: HTTP 401 Unauthorized: ..." gives true; a message whose first status is "HTTP
// 500 " gives false even if the quoted body contains "HTTP 401 ".
bool cloud_sign_in_refused(std::string_view error) {
    if (error == kDictateSignIn || error == kDamagedToken) return true;
    // The status of the last failure is the first "HTTP nnn " of the message: a reply body
    // quoted after it cannot pass for it.
    for (auto at = error.find("HTTP "); at != std::string_view::npos;
         at = error.find("HTTP ", at + 1)) {
        const std::string_view rest = error.substr(at + 5);
        // Needs three digits and a space after "HTTP ", so a match such as "HTTP 1.1" is passed
        // over and the search goes on.
        if (rest.size() >= 4 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
            std::isdigit(static_cast<unsigned char>(rest[1])) &&
            std::isdigit(static_cast<unsigned char>(rest[2])) && rest[3] == ' ')
            return rest.substr(0, 4) == "401 ";
    }
    return false;
}

Result<std::string> CloudPolish::operator()(const std::string& text,
                                            const std::string& system_prompt,
                                            const CloudParams& params) const {
    MX_TRY_ASSIGN(Frame f, read_frame(params));
    if (f.token.empty())
        return err("Cloud polish requires sign-in. Please sign in to use cloud features.");
    // Built once and reused by every attempt.
    const std::string body = polish_body(system_prompt, text);
    return with_attempts<std::string>(
        kPolish, params, [&] { return polish_request(f, body, params.polish_timeout_ms); },
        [](const std::string& reply) -> Result<std::string> {
            MX_TRY_ASSIGN(TextResponse r, TextResponse::deserialize(reply));
            // The polished text comes back trimmed of Unicode white space.
            return trim_unicode(r.text);
        });
}

bool CloudValidate::operator()(const std::string& original, const std::string& polished,
                               const std::string& system_prompt, const CloudParams& params) const {
    auto f = read_frame(params);
    // Any frame error or a signed-out user counts as a pass.
    if (!f || f->token.empty()) return true;
    const std::string body = polish_body(
        system_prompt,
        fmt::format("Text A (original): {}\n\nText B (polished): {}", original, polished));
    http::Response r = http::perform(polish_request(*f, body, params.validate_timeout_ms));
    // One attempt only: no response, a status outside 200-299, a transport error or an unparsable
    // reply all count as a pass.
    if (!r.responded || !ok_status(r.status) || !r.error.empty()) return true;
    auto reply = TextResponse::deserialize(r.body);
    if (!reply) return true;
    // Upper-cased so that a reply of "pass." becomes "PASS." and contains PASS.
    std::string verdict = to_upper_unicode(trim_unicode(reply->text));
    logf("[validate] LLM result: {}", escape_control(verdict));
    return verdict.find("PASS") != std::string::npos;
}

}  // namespace mx
