/*
 * Checks update feeds, then downloads, verifies and installs a signed package. check_for_update
 * fetches each configured endpoint through fetch and compares the feed's version with the current
 * one, using compare_versions and compare_pre. parse_release then picks the package for the
 * target. download_update fetches that package within its limits and returns it only after
 * verify_minisign accepts it. install_update keeps a .old copy of the program file before writing
 * the package over it.
 */
#include "shell/updater_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/http_transport.h"
#include "common/json_strict.h"
#include "common/log.h"
#include "common/paths.h"
#include "shell/semver.h"
#include "shell/test_switches.h"

namespace mx::shell {
namespace {

// Feed fetches are bounded to 30 s in all and 1 MiB of body; package downloads use the caller's
// stall and size limits instead.
constexpr long kFeedTimeoutMs = 30000;
constexpr std::uint64_t kMaxFeedBytes = 1u << 20;

Result<std::string> from_base64(std::string_view text, const char* what) {
    // Decoded data is never longer than its text, so this size is room enough. Padded base64 is
    // tried first, then unpadded, each skipping newlines, carriage returns and spaces.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\n\r ", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 &&
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\n\r ", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return err(fmt::format("the {} is not valid base64", what));
    out.resize(len);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Splits on '\n', drops a trailing '\r' and skips empty lines, so "a\r\n\r\nb\n" gives ["a",
    // "b"].
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string l =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

struct Fetched {
    long status = 0;
    std::optional<std::uint64_t> length;
};

struct FetchLimits {
    long timeout_ms = 0;  // 0: none, the stall limit bounds it
    long stall_timeout_secs = 60;
    std::uint64_t max_bytes = 0;
};

Result<Fetched> fetch(const std::string& url, const FetchLimits& limits,
                      const std::function<void(std::optional<std::uint64_t>)>& on_start,
                      const std::function<void(std::string_view)>& on_data) {
    if (!allowed_update_url(url)) return err("the update address must use https: " + url);
    Fetched f;
    http::Request req;
    req.url = url;
    // allowed_update_url decides about plain http; the transport keeps it to this machine.
    req.plain_http = http::PlainHttp::ToLoopback;
    req.user_agent = "murmelix-updater";
    req.timeout_ms = limits.timeout_ms;
    req.stall_timeout_secs = limits.stall_timeout_secs;
    req.max_body_bytes = limits.max_bytes;
    req.on_head = [&](const http::Head& head) {
        f.status = head.status;
        f.length = head.content_length;
        // For a status other than 200, on_start is not called and false goes back to the
        // transport.
        if (f.status != 200) return false;
        if (on_start) on_start(f.length);
        return true;
    };
    req.on_data = [&](std::string_view chunk) {
        on_data(chunk);
        return true;
    };
    http::Response r = http::perform(req);
    // When on_head never saw a head but the server answered, the status comes from the response; a
    // non-200 status is reported ahead of r.error.
    if (f.status == 0 && r.responded) f.status = r.status;
    if (f.status != 0 && f.status != 200)
        return err(fmt::format("the update server answered with status {}", f.status));
    if (!r.error.empty()) return err(fmt::format("could not fetch {}: {}", url, r.error));
    return f;
}

std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == '.') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Pre-release precedence: a release ranks above its pre-releases; numeric identifiers rank
// below alphanumeric ones and compare as numbers; a longer list wins when all else is equal.
int compare_pre(const std::string& a, const std::string& b) {
    if (a == b) return 0;
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    auto x = split_dots(a), y = split_dots(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] == y[i]) continue;
        const bool xn = x[i].find_first_not_of("0123456789") == std::string::npos;
        const bool yn = y[i].find_first_not_of("0123456789") == std::string::npos;
        // Numeric identifiers have no leading zero, because parse_semver refuses one, so the
        // shorter is smaller: "9" < "10" though "9" > "10" as strings. A numeric identifier ranks
        // below an alphanumeric one ("1" < "beta"); otherwise byte order decides.
        if (xn && yn && x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
        if (xn != yn) return xn ? -1 : 1;
        return x[i] < y[i] ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

std::string_view strip_v(std::string_view v) {
    // Only one leading v or V is cut, so "v1.2.3" compares like "1.2.3" and "vv1.2.3" fails to
    // parse.
    return !v.empty() && (v[0] == 'v' || v[0] == 'V') ? v.substr(1) : v;
}

std::string text_member(const json& o, const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : "";
}

}  // namespace

bool allowed_update_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    // Plain http needs both the test switch, which is false in the program, and a loopback host
    // followed by an explicit port.
    return testing::loopback_update_feeds() &&
           (url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:"));
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_semver(strip_v(a)), y = parse_semver(strip_v(b));
    if (!x || !y) return std::nullopt;
    auto cmp = [](std::uint64_t p, std::uint64_t q) { return p < q ? -1 : p > q ? 1 : 0; };
    if (int c = cmp(x->major, y->major)) return c;
    if (int c = cmp(x->minor, y->minor)) return c;
    if (int c = cmp(x->patch, y->patch)) return c;
    // Build metadata is never compared, so "1.2.0+a" against "1.2.0+b" gives 0. A release beats
    // its pre-release: "v1.2.0" against "1.2.0-rc.1" gives 1.
    return compare_pre(x->pre, y->pre);
}

Result<Release> parse_release(const json& feed, std::string_view target) {
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
        return err("the update feed has no version");
    Release r;
    r.version = feed["version"].get<std::string>();
    r.notes = text_member(feed, "notes");
    r.date = text_member(feed, "pub_date");
    const json* entry = &feed;
    // An entry under platforms[target] wins; without one, the feed's own url and signature are
    // used, so a single-platform feed needs no platforms object.
    if (feed.contains("platforms") && feed["platforms"].is_object() &&
        feed["platforms"].contains(std::string(target)))
        entry = &feed["platforms"][std::string(target)];
    r.url = text_member(*entry, "url");
    r.signature = text_member(*entry, "signature");
    if (r.url.empty() || r.signature.empty())
        return err(fmt::format("the update feed has no package for {}", target));
    return r;
}

Result<std::optional<Release>> check_for_update(const UpdaterConfig& config,
                                                std::string_view current, std::string_view target) {
    std::string last_error = "no update endpoint is configured";
    // Endpoints are tried in order. A failed fetch or invalid JSON moves on to the next and keeps
    // its error, which is reported only when every endpoint fails.
    for (const auto& endpoint : config.endpoints) {
        std::string body;
        auto f = fetch(endpoint, {kFeedTimeoutMs, 0, kMaxFeedBytes}, nullptr,
                       [&](std::string_view chunk) { body.append(chunk); });
        if (!f) {
            last_error = f.error();
            continue;
        }
        auto parsed = parse_json_strict(body);
        if (!parsed) {
            last_error = "the update feed is not valid JSON: " + parsed.error();
            continue;
        }
        const json& feed = *parsed;
        const std::string version = feed.is_object() ? text_member(feed, "version") : "";
        auto cmp = compare_versions(version, current);
        // A feed that parsed but has a bad or missing version stops the search instead of trying
        // the next endpoint; a failing parse_release below stops it too.
        if (!cmp)
            return err(
                fmt::format("the update feed's version \"{}\" is not a semantic version", version));
        if (*cmp <= 0) return std::optional<Release>();
        MX_TRY_ASSIGN(Release r, parse_release(feed, target));
        return std::optional<Release>(std::move(r));
    }
    return err(last_error);
}

Status verify_minisign(std::string_view data, std::string_view signature, std::string_view pubkey) {
    if (sodium_init() < 0) return err("the signature library could not start");
    MX_TRY_ASSIGN(std::string key_file, from_base64(pubkey, "update public key"));
    auto key_lines = lines(key_file);
    if (key_lines.size() != 2) return err("the update public key is malformed");
    MX_TRY_ASSIGN(std::string key, from_base64(key_lines[1], "update public key"));
    // The key is read as a 2-byte "Ed" tag, an 8-byte key id at offset 2, and 32 key bytes from
    // offset 10.
    if (key.size() != 42 || key.compare(0, 2, "Ed") != 0)
        return err("the update public key is malformed");

    MX_TRY_ASSIGN(std::string sig_file, from_base64(signature, "update signature"));
    auto sig_lines = lines(sig_file);
    if (sig_lines.size() != 4 || !sig_lines[2].starts_with("trusted comment: "))
        return err("the update signature is malformed");
    MX_TRY_ASSIGN(std::string sig, from_base64(sig_lines[1], "update signature"));
    MX_TRY_ASSIGN(std::string global, from_base64(sig_lines[3], "update signature"));
    if (sig.size() != 74 || global.size() != crypto_sign_BYTES)
        return err("the update signature is malformed");
    // Only the pre-hashed form: the signature covers BLAKE2b-512 of the package.
    if (sig.compare(0, 2, "ED") != 0)
        return err("the update signature uses an unsupported algorithm");
    // Bytes 2 to 9 of both are the key id, so a package signed with another key fails here before
    // any signature check.
    if (sig.compare(2, 8, key, 2, 8) != 0)
        return err("the update was signed with another key (the key ids differ)");
    const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);

    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The whole package is hashed to crypto_generichash_BYTES_MAX (64) bytes, and that hash is
    // what the first signature covers.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, pk) != 0)
        return err("the update package's signature does not verify");
    const std::string trusted = sig_lines[2].substr(std::string_view("trusted comment: ").size());
    std::string signed_global(sig.data() + 10, 64);
    // The second signature covers the 64 signature bytes followed by the comment, so a changed
    // comment fails to verify.
    signed_global += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                    reinterpret_cast<const unsigned char*>(signed_global.data()),
                                    signed_global.size(), pk) != 0)
        return err("the update signature's trusted comment does not verify");
    return {};
}

Result<std::string> download_update(const Release& release, const std::string& pubkey,
                                    const DownloadProgress& progress,
                                    const UpdateDownloadLimits& limits) {
    std::string bytes;
    MX_TRY(fetch(release.url, {0, limits.stall_timeout_secs, limits.max_bytes}, progress.started,
                 [&](std::string_view chunk) {
                     bytes.append(chunk);
                     if (progress.chunk) progress.chunk(chunk.size());
                 }));
    // finished runs only after a fetch that succeeded and before verification; a failed
    // verification still returns an error and no bytes.
    if (progress.finished) progress.finished();
    MX_TRY(verify_minisign(bytes, release.signature, pubkey));
    return bytes;
}

Status install_update(std::string_view package, const std::filesystem::path& target) {
    const auto dir = target.parent_path();
    // The directory must be writable, and so must the target if it exists; a target that is not
    // yet present is allowed.
    if (::access(dir.c_str(), W_OK) != 0 ||
        (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0))
        return err(
            fmt::format("cannot install the update: {} is not writable; install it with the "
                        "system's package manager instead",
                        target.string()));
    struct stat st {};
    // The new file keeps the old file's permission bits (st_mode masked with 07777); with no old
    // file it gets 0755.
    const unsigned mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    const auto backup = target.string() + ".old";
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) {
        // The old backup is removed first because copy_file with default options fails when the
        // destination exists. A failed removal is not checked, but a failed copy stops the
        // install.
        std::filesystem::remove(backup, ec);
        std::filesystem::copy_file(target, backup, ec);
        if (ec) return err("cannot keep a backup of the program: " + ec.message());
    }
    MX_TRY(write_file_atomic(target, package, mode));
    return {};
}

}  // namespace mx::shell
