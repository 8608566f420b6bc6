#include "cloud/cloud.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "cloud/cloud_testing.h"
#include "cloud/http_client.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/json_strict.h"
#include "common/log.h"
#include "common/unicode.h"
#include "db/database.h"

#ifndef MURMELIX_API_BASE_URL
#define MURMELIX_API_BASE_URL "https://api.murmelix.app"
#endif

namespace mx {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_dictate_timeout_ms{30000};
std::atomic<long> g_polish_timeout_ms{15000};
std::atomic<long> g_validate_timeout_ms{10000};

constexpr auto kPause = std::chrono::milliseconds(500);

float seconds_between(Clock::time_point a, Clock::time_point b) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    if (d < 0) d = 0;
    return static_cast<float>(d / 1000000000) + static_cast<float>(d % 1000000000) / 1e9f;
}

std::string secs(float s) { return fmt::format("{:.1f}", s); }

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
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

// The token and the audio only go to https, or to http on this machine.
Status check_base_url(const std::string& base) {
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
    if (authority.empty() || authority.find('@') != std::string_view::npos || has_control(base))
        return refuse();
    if (http) {
        std::string_view host = authority;
        if (host.front() == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return refuse();
            host = host.substr(0, close + 1);
        } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            host = host.substr(0, colon);
        }
        if (!is_loopback_host(host)) return refuse();
    }
    return {};
}

struct Frame {
    std::string token;
    std::string base;
};

// Token (empty when signed out) and trusted base address.
Result<Frame> read_frame() {
    Frame f;
    f.token = read_setting("auth_token").value_or("");
    if (f.token.empty()) return f;
    if (has_control(f.token))
        return err("The stored sign-in token is damaged. Please sign in again.");
    f.base = read_setting("api_base_url").value_or("");
    if (f.base.empty()) f.base = MURMELIX_API_BASE_URL;
    MX_TRY(check_base_url(f.base));
    return f;
}

std::string status_text(const cloud::HttpOutcome& o) {
    return fmt::format("HTTP {} {}: {}", o.status, http_reason_phrase(o.status),
                       sanitize_utf8(o.body));
}

std::string local_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

std::string polish_body(const std::string& system_prompt, const std::string& text) {
    ordered_json body = {{"system_prompt", system_prompt}, {"text", text}};
    return dump_json(body);
}

}  // namespace

namespace cloud_testing {
void set_timeouts(const Timeouts& t) {
    g_dictate_timeout_ms = t.dictate_ms;
    g_polish_timeout_ms = t.polish_ms;
    g_validate_timeout_ms = t.validate_ms;
}
void reset_timeouts() { set_timeouts(Timeouts{}); }
}  // namespace cloud_testing

void cloud_global_init() { cloud::http_global_init(); }

Result<std::string> cloud_base_url() {
    std::string base = read_setting("api_base_url").value_or("");
    if (base.empty()) base = MURMELIX_API_BASE_URL;
    MX_TRY(check_base_url(base));
    return base;
}

Result<DictateResult> DictateResult::deserialize(const std::string& body) {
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

Result<DictateResult> cloud_dictate(std::string audio, const CloudDictateOptions& options) {
    MX_TRY_ASSIGN(Frame f, read_frame());
    if (f.token.empty())
        return err("Cloud dictation requires sign-in. Please sign in to use cloud features.");
    const std::string url = fmt::format("{}/api/v1/dictate", f.base);
    std::string last_error;
    for (int attempt = 1; attempt <= kCloudAttempts; ++attempt) {
        cloud::HttpRequest req;
        req.url = url;
        req.form.push_back({"audio", audio, "audio.ogg", "audio/ogg"});
        req.form.push_back({"polish_preset", options.polish_preset, {}, {}});
        req.form.push_back({"auto_polish", options.auto_polish ? "true" : "false", {}, {}});
        if (options.input_language)
            req.form.push_back({"input_language", *options.input_language, {}, {}});
        if (options.translate_to)
            req.form.push_back({"translate_to", *options.translate_to, {}, {}});
        auto start = Clock::now();
        req.headers = {"Authorization: Bearer " + f.token, "X-Client-Date: " + local_date()};
        req.timeout_ms = g_dictate_timeout_ms.load();
        cloud::HttpOutcome o = cloud::http_post(req);
        if (!o.responded) {
            last_error = o.error;
            logf("[cloud] dictate attempt {}/{} failed: {}", attempt, kCloudAttempts,
                 escape_control(o.error));
        } else {
            logf("[perf] Cloud dictate network: {}s (attempt {})",
                 secs(seconds_between(start, o.head_at)), attempt);
            if (ok_status(o.status)) {
                if (!o.error.empty())
                    return err(fmt::format("Cloud dictate parse error: {}", o.error));
                auto r = DictateResult::deserialize(o.body);
                if (!r) return err(fmt::format("Cloud dictate parse error: {}", r.error()));
                return r;
            }
            last_error = status_text(o);
            logf("[cloud] dictate attempt {} failed: {}", attempt, escape_control(last_error));
        }
        if (attempt < kCloudAttempts) std::this_thread::sleep_for(kPause);
    }
    return err(
        fmt::format("Cloud dictation failed after {} attempts. Please check your network "
                    "connection. Last error: {}",
                    kCloudAttempts, last_error));
}

Result<std::string> cloud_polish(const std::string& text, const std::string& system_prompt) {
    MX_TRY_ASSIGN(Frame f, read_frame());
    if (f.token.empty())
        return err("Cloud polish requires sign-in. Please sign in to use cloud features.");
    cloud::HttpRequest req;
    req.url = fmt::format("{}/api/v1/polish", f.base);
    req.body = polish_body(system_prompt, text);
    req.headers = {"Authorization: Bearer " + f.token, "Content-Type: application/json"};
    std::string last_error;
    for (int attempt = 1; attempt <= kCloudAttempts; ++attempt) {
        req.timeout_ms = g_polish_timeout_ms.load();
        auto start = Clock::now();
        cloud::HttpOutcome o = cloud::http_post(req);
        if (!o.responded) {
            last_error = o.error;
            logf("[cloud] Polish attempt {}/{} failed: {} ({}s)", attempt, kCloudAttempts,
                 escape_control(o.error), secs(seconds_between(start, Clock::now())));
        } else {
            logf("[perf] Cloud polish network: {}s (via Worker proxy, attempt {})",
                 secs(seconds_between(start, o.head_at)), attempt);
            if (ok_status(o.status)) {
                if (!o.error.empty())
                    return err(fmt::format("Cloud polish parse error: {}", o.error));
                auto r = TextResponse::deserialize(o.body);
                if (!r) return err(fmt::format("Cloud polish parse error: {}", r.error()));
                return trim_unicode(r->text);
            }
            last_error = status_text(o);
            logf("[cloud] Polish attempt {} failed: {}", attempt, escape_control(last_error));
        }
        if (attempt < kCloudAttempts) std::this_thread::sleep_for(kPause);
    }
    return err(
        fmt::format("Cloud polish failed after {} attempts. Please check your network connection. "
                    "Last error: {}",
                    kCloudAttempts, last_error));
}

bool cloud_validate(const std::string& original, const std::string& polished,
                    const std::string& system_prompt) {
    auto f = read_frame();
    if (!f || f->token.empty()) return true;
    cloud::HttpRequest req;
    req.url = fmt::format("{}/api/v1/polish", f->base);
    req.body = polish_body(
        system_prompt,
        fmt::format("Text A (original): {}\n\nText B (polished): {}", original, polished));
    req.headers = {"Authorization: Bearer " + f->token, "Content-Type: application/json"};
    req.timeout_ms = g_validate_timeout_ms.load();
    cloud::HttpOutcome o = cloud::http_post(req);
    if (!o.responded || !ok_status(o.status) || !o.error.empty()) return true;
    auto r = TextResponse::deserialize(o.body);
    if (!r) return true;
    std::string verdict = to_upper_unicode(trim_unicode(r->text));
    logf("[validate] LLM result: {}", escape_control(verdict));
    return verdict.find("PASS") != std::string::npos;
}

}  // namespace mx
