#include "cloud/cloud.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "log_capture.h"
#include "quick_retries.h"
#include "standin_client.h"

using namespace mx;
using namespace mx::test;

namespace {

class Cloud : public ::testing::Test {
  protected:
    // The shared service is reset first, so scripts and recorded requests from an earlier test
    // cannot leak into this one. A fatal assertion here stops the test before its body runs.
    void SetUp() override {
        service.reset();
        auto d = try_init_database();
        ASSERT_TRUE(d) << d.error();
        db = std::move(d).value();
        set("auth_token", "tok-123");
        set("api_base_url", service.base_url());
    }
    // An ASSERT inside a helper returns only from the helper, but the failure still marks the test
    // as failed.
    void set(const char* key, const std::string& value) {
        ASSERT_TRUE(set_setting(*db, key, value));
    }

    LogCapture log;
    // Members are built in declaration order and destroyed in reverse. The temporary home
    // therefore exists before db opens its database under it, and db is closed before home is torn
    // down.
    TempHome home;
    StandIn& service = shared_standin();
    std::unique_ptr<Database> db;
    // The settings' token and address, with short pauses between attempts (the real pause is
    // the default, which DictateRetriesThreeServerErrorsAndQuotesTheLast keeps).
    CloudParams fast = quick_retries();
};

// Preset "refined", auto-polish on, and both optional fields empty. With these options the dictate
// form carries only three parts, as DictateFormPartsOrderNamesAndDateHeader checks.
CloudDictateOptions options() { return {"refined", true, std::nullopt, std::nullopt}; }

// An address on this machine where nothing listens.
std::string nothing_listens() {
    // Binding to port 0 lets the kernel pick a free port, and getsockname reports which one it
    // chose. The check on fd short-circuits, so bind is never called on a failed socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);  // bound but never listening: connections are refused
    // The port is stored in network byte order, so ntohs turns it back before it is formatted.
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Matches one timing line: elapsed seconds with exactly one decimal, then a single-digit attempt
// number captured as group 1, so the loop in the first retry test can check attempts 1, 2 and 3 in
// order.
const std::regex kPerfDictate(R"(\[perf\] Cloud dictate network: \d+\.\ds \(attempt (\d)\))");

}  // namespace

TEST(CloudParamsDefaults, AreTheFramesTimeOutsAndPause) {
    // A default CloudParams has no base URL and no token, so the calls fall back to the stored
    // settings.
    const CloudParams p;
    EXPECT_EQ(p.dictate_timeout_ms, 30000);
    EXPECT_EQ(p.polish_timeout_ms, 15000);
    EXPECT_EQ(p.validate_timeout_ms, 10000);
    EXPECT_EQ(p.retry_pause_ms, 500);
    EXPECT_FALSE(p.base_url);
    EXPECT_FALSE(p.token);
}

// With the default pause, as the program makes its calls.
TEST_F(Cloud, DictateRetriesThreeServerErrorsAndQuotesTheLast) {
    // One scripted 500 reply for each attempt. The final error quotes only the last body, while
    // each attempt logs its own failure.
    service.script("/api/v1/dictate",
                   json::array({{{"status", 500}, {"body", "first"}},
                                {{"status", 500}, {"body", "second"}},
                                {{"status", 500}, {"body", "upstream timeout"}}}));
    auto r = cloud_dictate("OggS-bytes", options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cloud dictation failed after 3 attempts. Please check your network connection. Last "
              "error: "
              "HTTP 500 Internal Server Error: upstream timeout");
    // A timing line is logged for every attempt that got an HTTP reply, even one with an error
    // status. A refused connection logs none, as ConnectionRefusedIsRetriedWithNoResponseLines
    // shows.
    auto perf = log.matching("[perf] Cloud dictate network: ");
    ASSERT_EQ(perf.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(perf[i], m, kPerfDictate)) << perf[i];
        EXPECT_EQ(m[1], std::to_string(i + 1));
    }
    auto fails = log.matching("[cloud] dictate attempt ");
    ASSERT_EQ(fails.size(), 3u);
    // Failures with an HTTP status are logged as "attempt N failed" with no total. Transport
    // failures elsewhere use "N/3".
    EXPECT_EQ(fails[0], "[cloud] dictate attempt 1 failed: HTTP 500 Internal Server Error: first");
    auto reqs = service.requests("/api/v1/dictate");
    ASSERT_EQ(reqs.size(), 3u);
    // Gaps of at least 480 ms between request timestamps: the 500 ms default pause, with 20 ms of
    // slack for timing jitter.
    for (int i = 1; i < 3; ++i)
        EXPECT_GE(reqs[i]["t_ms"].get<double>() - reqs[i - 1]["t_ms"].get<double>(), 480.0);
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-123");
    // The token travels in the Authorization header, but no log line may contain it.
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok-123"), std::string::npos) << l;
}

TEST_F(Cloud, SuccessWithUnreadableBodyIsFinalAtOnce) {
    // The duplicate-field body is given as a raw string because a json object cannot hold the same
    // key twice. The parser must reject it rather than keep either value.
    struct Case {
        json body;
        const char* error_part;
    } cases[] = {
        {json("not json"), "Cloud dictate parse error: "},
        {json({{"raw_text", "a"}}), "Cloud dictate parse error: missing field `final_text`"},
        {json("{\"raw_text\":\"a\",\"raw_text\":\"b\",\"final_text\":\"c\"}"),
         "Cloud dictate parse error: duplicate field `raw_text`"},
        {json({{"raw_text", 1}, {"final_text", "c"}}), "Cloud dictate parse error: invalid type"},
    };
    for (const auto& c : cases) {
        // Reset for each case so every script and request count starts empty.
        service.reset();
        service.script("/api/v1/dictate", json::array({{{"status", 200}, {"body", c.body}}}));
        auto r = cloud_dictate("x", options());
        ASSERT_FALSE(r);
        // rfind at position 0 is a prefix test: it returns 0 only when the error begins with
        // error_part, so any parser detail after the prefix is ignored.
        EXPECT_EQ(r.error().rfind(c.error_part, 0), 0u) << r.error();
        // A 200 reply that cannot be read is final: exactly one request per case, with no retry.
        EXPECT_EQ(service.requests("/api/v1/dictate").size(), 1u);
    }
}

// A reply over the cap is not read at all: too large, not unreadable, and not tried again.
TEST_F(Cloud, ReplyOverTheCapIsTooLargeAtOnce) {
    // One byte over the cap: 16 * 1024 * 1024 + 1 = 16777217 bytes.
    const std::string big(16u * 1024 * 1024 + 1, 'x');
    service.script("/api/v1/dictate", json::array({{{"status", 200}, {"body", big}}}));
    service.script("/api/v1/polish", json::array({{{"status", 200}, {"body", big}}}));
    auto d = cloud_dictate("x", options(), fast);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Cloud dictate reply too large: the service sent more than 16 MiB");
    auto p = cloud_polish("a", "b", fast);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Cloud polish reply too large: the service sent more than 16 MiB");
    // Oversized replies are not retried on either endpoint: one request each.
    EXPECT_EQ(service.requests("/api/v1/dictate").size(), 1u);
    EXPECT_EQ(service.requests("/api/v1/polish").size(), 1u);
}

TEST_F(Cloud, DictateReplyLanguageIsOptionalAndExtraMembersAreIgnored) {
    // Entries without a status are plain successes. The three entries serve the three calls below
    // in order: an extra member, a null language, and a real language.
    service.script(
        "/api/v1/dictate",
        json::array({{{"body", {{"raw_text", "a"}, {"final_text", "A."}, {"extra", 1}}}},
                     {{"body", {{"raw_text", "b"}, {"final_text", "B."}, {"language", nullptr}}}},
                     {{"body", {{"raw_text", "c"}, {"final_text", "C."}, {"language", "de"}}}}}));
    auto a = cloud_dictate("x", options());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->final_text, "A.");
    EXPECT_FALSE(a->language);
    // A null language reads as absent, the same as a missing member.
    EXPECT_FALSE(cloud_dictate("x", options())->language);
    EXPECT_EQ(cloud_dictate("x", options())->language, "de");
}

// A refused connection counts as a missing response. It is tried three times, each failure is
// logged as "N/3" with its elapsed seconds, and no timing line appears because no reply ever
// arrived.
TEST_F(Cloud, ConnectionRefusedIsRetriedWithNoResponseLines) {
    set("api_base_url", "http://" + nothing_listens());
    auto r = cloud_polish("a", "b", fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(
                  "Cloud polish failed after 3 attempts. Please check your network connection. "
                  "Last error: ",
                  0),
              0u);
    auto lines = log.matching("[cloud] Polish attempt ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(\[cloud\] Polish attempt 3/3 failed: .+ \(\d+\.\ds\))")))
        << lines[2];
    EXPECT_TRUE(log.matching("[perf]").empty());
}

TEST_F(Cloud, TimeoutThenSuccess) {
    // The second reply has the whole time-out to arrive, however busy the machine.
    fast.polish_timeout_ms = 1000;
    service.script("/api/v1/polish",
                   json::array({{{"delay_ms", 4000}, {"body", {{"text", "late"}}}},
                                {{"body", {{"text", "  Polished.\n"}}}}}));
    // Attempt 1 is held 4 s against a 1 s time-out and fails. Attempt 2 succeeds, and only that
    // attempt logs a timing line.
    auto r = cloud_polish("a", "b", fast);
    ASSERT_TRUE(r) << r.error();
    // Surrounding spaces and the trailing newline of the reply are trimmed away.
    EXPECT_EQ(*r, "Polished.");
    EXPECT_EQ(log.matching("[cloud] Polish attempt 1/3 failed: ").size(), 1u);
    EXPECT_EQ(log.matching("[perf] Cloud polish network: ").size(), 1u);
}

// A verdict that comes after the time-out is none: the text passes.
TEST_F(Cloud, ValidateFailsOpenWhenTheReplyOutlastsTheTimeout) {
    // Validate gives up after 300 ms on a 4 s delay, returns a pass, logs nothing, and does not
    // try again: one request only.
    fast.validate_timeout_ms = 300;
    service.script("/api/v1/polish",
                   json::array({{{"delay_ms", 4000}, {"body", {{"text", "FAIL"}}}}}));
    EXPECT_TRUE(cloud_validate("a", "b", "judge", fast));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(service.requests("/api/v1/polish").size(), 1u);
}

TEST_F(Cloud, NoTokenMeansNoRequest) {
    // Both rounds store an empty token, once through the fixture helper and once directly. Either
    // way dictate and polish refuse with their sign-in messages, validate passes, and nothing
    // reaches the service.
    for (const char* token : std::vector<const char*>{"", nullptr}) {
        if (token)
            set("auth_token", token);
        else
            ASSERT_TRUE(set_setting(*db, "auth_token", ""));
        auto d = cloud_dictate("x", options());
        EXPECT_EQ(d.error(),
                  "Cloud dictation requires sign-in. Please sign in to use cloud features.");
        EXPECT_EQ(cloud_polish("a", "b").error(),
                  "Cloud polish requires sign-in. Please sign in to use cloud features.");
        EXPECT_TRUE(cloud_validate("a", "b", "c"));
    }
    EXPECT_EQ(service.requests().size(), 0u);
}

// What asks the user to sign in again rather than to check the network.
TEST(CloudSignIn, RefusedForAMissingOrDamagedTokenAndAFinal401Only) {
    const std::string failed =
        "Cloud dictation failed after 3 attempts. Please check your network connection. Last "
        "error: ";
    // Refused are the dictation sign-in message, the damaged-token message, and a dictation
    // failure whose last error is itself an HTTP 401, even one with an empty body. A 401 quoted
    // inside another status's body, a 403, a connection failure, a parse error and a polish
    // sign-in message are not refused.
    const struct {
        std::string error;
        bool refused;
    } cases[] = {
        {"Cloud dictation requires sign-in. Please sign in to use cloud features.", true},
        {"The stored sign-in token is damaged. Please sign in again.", true},
        {failed + "HTTP 401 Unauthorized: bad token", true},
        {failed + "HTTP 401 Unauthorized: ", true},
        {failed + "HTTP 500 Internal Server Error: HTTP 401 Unauthorized", false},
        {failed + "HTTP 403 Forbidden: no", false},
        {failed + "Failed to connect to 127.0.0.1 port 1", false},
        {"Cloud dictate parse error: missing field `final_text`", false},
        {"Cloud polish requires sign-in. Please sign in to use cloud features. (not a dictation)",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_sign_in_refused(c.error), c.refused) << c.error;
}

TEST_F(Cloud, MissingDatabaseMeansSignedOutAndIsNotCreated) {
    // Closed first, so the handle is released before the database file and its WAL and
    // shared-memory side files are deleted.
    db.reset();
    fs::remove(home.path() / ".murmelix" / "murmelix.db");
    fs::remove(home.path() / ".murmelix" / "murmelix.db-wal");
    fs::remove(home.path() / ".murmelix" / "murmelix.db-shm");
    EXPECT_EQ(cloud_polish("a", "b").error(),
              "Cloud polish requires sign-in. Please sign in to use cloud features.");
    // Reading the token must not create a new database; with none present, the call reports the
    // sign-in error.
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix" / "murmelix.db"));
}

TEST_F(Cloud, TrailingSlashInBaseGivesDoubleSlash) {
    set("api_base_url", service.base_url() + "/");
    (void)cloud_polish("a", "b", fast);
    auto reqs = service.requests();
    ASSERT_FALSE(reqs.empty());
    // The base URL and the path are joined as they are, so a trailing slash on the base yields a
    // double slash on the wire.
    EXPECT_EQ(reqs[0]["path"], "//api/v1/polish");
}

TEST_F(Cloud, UntrustedAddressesAndDamagedTokensAreRefusedBeforeSending) {
    // Each of these addresses is refused before any request: other hosts, a private-range address,
    // a non-HTTP scheme, credentials in the URL, and a host name that only begins with the
    // loopback address. Validate still passes in every case.
    for (const char* base : {"http://example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1",
                             "https://user:pw@example.com", "http://127.0.0.1.evil.com"}) {
        set("api_base_url", base);
        auto r = cloud_polish("a", "b");
        ASSERT_FALSE(r) << base;
        EXPECT_NE(r.error().find("Refusing to contact the web service"), std::string::npos)
            << r.error();
        EXPECT_TRUE(cloud_validate("a", "b", "c"));
    }
    set("api_base_url", service.base_url());
    set("auth_token", "tok\r\nX-Evil: 1");
    // A token containing CR LF would split the Authorization header, so it is refused before
    // sending. No log line shows even its first three letters.
    EXPECT_FALSE(cloud_dictate("x", options()));
    EXPECT_EQ(service.requests().size(), 0u);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("tok"), std::string::npos) << l;
}

TEST_F(Cloud, DictateFormPartsOrderNamesAndDateHeader) {
    setenv("TZ", "Pacific/Kiritimati",
           1);  // UTC+14: the local date differs from UTC most of the day
    tzset();
    // The explicit length keeps the bytes after the embedded NUL in the string. The base64 check
    // below then proves the upload is byte-exact.
    std::string audio("OggS\0\x01\x02binary", 14);
    // Every field is set here: the preset, auto-polish off, an input language, and an empty
    // translation target. Even the empty optional string still adds its form part.
    CloudDictateOptions with_all{"faithful", false, std::string("de"), std::string("")};
    ASSERT_TRUE(cloud_dictate(audio, options()));
    ASSERT_TRUE(cloud_dictate(audio, with_all));
    auto reqs = service.requests("/api/v1/dictate");
    ASSERT_EQ(reqs.size(), 2u);

    // Collects the part names in the order they were sent.
    auto names = [](const json& req) {
        std::vector<std::string> n;
        for (const auto& p : req["parts"]) n.push_back(p["name"]);
        return n;
    };
    EXPECT_EQ(names(reqs[0]), (std::vector<std::string>{"audio", "polish_preset", "auto_polish"}));
    EXPECT_EQ(names(reqs[1]), (std::vector<std::string>{"audio", "polish_preset", "auto_polish",
                                                        "input_language", "translate_to"}));
    const auto& parts = reqs[1]["parts"];
    EXPECT_EQ(parts[0]["filename"], "audio.ogg");
    EXPECT_EQ(parts[0]["content_type"], "audio/ogg");
    EXPECT_EQ(base64_decode(parts[0]["base64"]), audio);
    // Only the audio part carries a filename and a content type; the four text parts carry
    // neither.
    for (int i = 1; i < 5; ++i) {
        EXPECT_TRUE(parts[i]["filename"].is_null());
        EXPECT_TRUE(parts[i]["content_type"].is_null());
    }
    EXPECT_EQ(parts[1]["text"], "faithful");
    // The boolean is sent as the text "false".
    EXPECT_EQ(parts[2]["text"], "false");
    EXPECT_EQ(parts[3]["text"], "de");
    EXPECT_EQ(parts[4]["text"], "");

    // Today's date under the same TZ, formatted as YYYY-MM-DD, which is what the header must
    // match.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
    EXPECT_EQ(reqs[0]["headers"]["x-client-date"], today);
    // Restores the default zone so later tests are not affected.
    unsetenv("TZ");
    tzset();
}

TEST_F(Cloud, PolishBodyIsCompactAndOrdered) {
    ASSERT_TRUE(cloud_polish("a", "b"));
    ASSERT_TRUE(cloud_polish("grüß \"x\"\n", "p\xff"));
    auto reqs = service.requests("/api/v1/polish");
    ASSERT_EQ(reqs.size(), 2u);
    // Compact JSON with no spaces, keys in alphabetical order, and the JSON content type.
    EXPECT_EQ(reqs[0]["body_text"], R"({"system_prompt":"b","text":"a"})");
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
    // The invalid byte in the prompt becomes the UTF-8 replacement character. The valid accented
    // letters stay unescaped, and only the quotes and the newline are escaped.
    EXPECT_EQ(reqs[1]["body_text"],
              "{\"system_prompt\":\"p\xEF\xBF\xBD\",\"text\":\"grüß \\\"x\\\"\\n\"}");
}

TEST_F(Cloud, PolishEmptyReplyIsSuccessAndServerErrorThenSuccess) {
    // A reply of only whitespace trims to an empty string and still counts as success. The second
    // call fails once with a 500 and succeeds on its retry.
    service.script("/api/v1/polish", json::array({{{"body", {{"text", " \n "}}}},
                                                  {{"status", 500}, {"body", "busy"}},
                                                  {{"body", {{"text", "ok"}}}}}));
    EXPECT_EQ(cloud_polish("a", "b", fast).value(), "");
    EXPECT_EQ(cloud_polish("a", "b", fast).value(), "ok");
    EXPECT_EQ(log.matching("[cloud] Polish attempt 1 failed: HTTP 500 Internal Server Error: busy")
                  .size(),
              1u);
    // Three timing lines, one for each HTTP reply across both calls, including the 500.
    EXPECT_EQ(log.matching("[perf] Cloud polish network: ").size(), 3u);
}

TEST_F(Cloud, ValidationVerdicts) {
    // Every reply text is logged trimmed and upper-cased. The verdict passes for "PASS", "PASS.",
    // a word that upper-cases to PASS, and even "FAIL: PASSIVE VOICE", but fails for "FAIL" and
    // for an empty reply. A 503, an unreadable body and a dropped connection all pass and log
    // nothing.
    struct Case {
        json reply;
        bool pass;
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {{{"status", 200}, {"body", {{"text", "PASS"}}}}, true, "[validate] LLM result: PASS"},
        {{{"status", 200}, {"body", {{"text", "pass."}}}}, true, "[validate] LLM result: PASS."},
        {{{"status", 200}, {"body", {{"text", "fail"}}}}, false, "[validate] LLM result: FAIL"},
        {{{"status", 200}, {"body", {{"text", "FAIL: passive voice"}}}},
         true,
         "[validate] LLM result: FAIL: PASSIVE VOICE"},
        {{{"status", 200}, {"body", {{"text", ""}}}}, false, "[validate] LLM result: "},
        {{{"status", 200}, {"body", {{"text", "pa\xC3\x9F"}}}},
         true,
         "[validate] LLM result: PASS"},
        {{{"status", 503}, {"body", "down"}}, true, nullptr},
        {{{"status", 200}, {"body", "garbage"}}, true, nullptr},
        {{{"drop", true}}, true, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared for each case so only this call's lines are compared.
        log.clear();
        service.script("/api/v1/polish", json::array({c.reply}));
        EXPECT_EQ(cloud_validate("orig", "pol", "judge"), c.pass) << c.reply.dump();
        auto lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u) << c.reply.dump();
            EXPECT_EQ(lines[0], c.logged);
        } else {
            EXPECT_TRUE(lines.empty()) << c.reply.dump();
        }
    }
    // Validation goes through the polish endpoint. Both texts are wrapped in one labelled text
    // field, and the judge instruction is sent as the system prompt.
    auto reqs = service.requests("/api/v1/polish");
    EXPECT_EQ(reqs[0]["json"]["text"], "Text A (original): orig\n\nText B (polished): pol");
    EXPECT_EQ(reqs[0]["json"]["system_prompt"], "judge");
}

TEST_F(Cloud, ParamsTakeThePlaceOfTheSettings) {
    set("auth_token", "");
    set("api_base_url", "https://unused.invalid");
    // An explicit token and base URL take the place of the empty token and unusable address stored
    // in settings.
    CloudParams p;
    p.base_url = service.base_url();
    p.token = "given";
    ASSERT_TRUE(cloud_dictate("x", options(), p));
    EXPECT_EQ(cloud_polish("a", "b", p).value(), "a");
    EXPECT_TRUE(cloud_validate("a", "b", "c", p));
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) EXPECT_EQ(r["headers"]["authorization"], "Bearer given");

    // An empty given token gets the sign-in error, and a given disallowed address is refused.
    // Neither sends a request, so the count stays at 3.
    p.token = "";
    EXPECT_EQ(cloud_polish("a", "b", p).error(),
              "Cloud polish requires sign-in. Please sign in to use cloud features.");
    p.token = "given";
    p.base_url = "http://example.com";
    EXPECT_NE(cloud_polish("a", "b", p).error().find("Refusing to contact"), std::string::npos);
    EXPECT_EQ(service.requests().size(), 3u);
}

namespace {

// Sets environment variables for one scope and puts the earlier values back.
class ScopedEnv {
  public:
    // Records each variable's earlier value, or the fact that it was unset, before changing it. A
    // null value unsets the variable.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    // Puts each variable back in the order given: its old value if it had one, otherwise unset.
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_)
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

  private:
    // Each variable's name with its earlier value, or nullopt when it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// The environment's proxy is used; a tunnel that it opens and then closes, or keeps silent, is
// no reply of the service: the attempts go on and end with the final message.
TEST_F(Cloud, FailuresBehindAnHttpsProxyAreRetriedLikeAnyMissingResponse) {
    StandIn proxy;
    ScopedEnv env{{"https_proxy", proxy.base_url().c_str()},
                  {"HTTPS_PROXY", proxy.base_url().c_str()},
                  {"all_proxy", nullptr},
                  {"ALL_PROXY", nullptr},
                  {"no_proxy", nullptr},
                  {"NO_PROXY", nullptr}};
    CloudParams p = fast;
    // An https address can only be reached through a CONNECT tunnel opened by the proxy.
    p.base_url = "https://service.test";
    // Long enough for each attempt to reach the proxy on a busy machine.
    p.dictate_timeout_ms = p.polish_timeout_ms = 500;
    struct Case {
        const char* name;
        json tunnel;
    } cases[] = {
        {"closed after the tunnel's head", {{"status", 200}, {"repeat", -1}}},
        {"silent after the tunnel's head", {{"status", 200}, {"hold_ms", 3000}, {"repeat", -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.reset();
        // The proxy answers the CONNECT with a 200 head and then either closes or holds the line.
        // Neither counts as a reply from the service.
        proxy.script("CONNECT /", json::array({c.tunnel}));
        log.clear();
        auto polished = cloud_polish("a", "b", p);
        ASSERT_FALSE(polished);
        EXPECT_EQ(polished.error().rfind("Cloud polish failed after 3 attempts. Please check your "
                                         "network connection. Last error: ",
                                         0),
                  0u)
            << polished.error();
        EXPECT_EQ(log.matching("[cloud] Polish attempt ").size(), 3u);
        // No timing lines appear, because no HTTP reply came back through the tunnel.
        EXPECT_TRUE(log.matching("[perf]").empty());
        auto dictated = cloud_dictate("x", options(), p);
        ASSERT_FALSE(dictated);
        EXPECT_EQ(dictated.error().rfind("Cloud dictation failed after 3 attempts.", 0), 0u)
            << dictated.error();
        auto tunnels = proxy.requests("", "CONNECT");
        // Three tunnels per call across polish and dictate. The first names the host with the
        // default HTTPS port.
        ASSERT_EQ(tunnels.size(), 6u);
        EXPECT_EQ(tunnels[0]["path"], "service.test:443");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(Cloud, AnErrorReplyWhoseBodyIsCutOffIsQuotedAsEmpty) {
    // The head announces 1000 bytes but only 11 are sent. The cut-off body is quoted as empty, yet
    // the status still counts as a reply, so each attempt logs a timing line.
    service.script("/api/v1/polish", json::array({{{"status", 502},
                                                   {"headers", {{"Content-Length", "1000"}}},
                                                   {"body", "upstream ti"},
                                                   {"repeat", 3}}}));
    auto r = cloud_polish("a", "b", fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cloud polish failed after 3 attempts. Please check your network connection. Last "
              "error: HTTP 502 Bad Gateway: ");
    EXPECT_EQ(log.matching("[cloud] Polish attempt 1 failed: HTTP 502 Bad Gateway: ").size(), 1u);
    EXPECT_EQ(log.matching("[perf] Cloud polish network: ").size(), 3u);
}

TEST_F(Cloud, AFollowedRedirectThatCannotBeReachedIsTheConnectionError) {
    // The redirect points at a local port where nothing listens.
    const std::string gone = "https://" + nothing_listens() + "/api/v1/polish";
    service.script(
        "/api/v1/polish",
        json::array({{{"status", 307}, {"headers", {{"Location", gone}}}, {"repeat", 3}}}));
    auto r = cloud_polish("a", "b", fast);
    ASSERT_FALSE(r);
    // The 307 is followed rather than reported. The error is the failed connection, and with no
    // final HTTP reply there are no timing lines.
    EXPECT_EQ(r.error().find("HTTP 307"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Last error: Failed to connect"), std::string::npos) << r.error();
    EXPECT_EQ(log.matching("[cloud] Polish attempt 3/3 failed: Failed to connect").size(), 1u);
    EXPECT_TRUE(log.matching("[perf]").empty());
}

TEST_F(Cloud, AHugeErrorBodyIsQuotedByItsFirstBytesInMessageAndLog) {
    // The cut falls inside a two-byte character, which is left out whole.
    std::string body = std::string(4095, 'a') + "\xC3\xA9" + std::string(20u << 20, 'z');
    service.script("/api/v1/polish",
                   json::array({{{"status", 500}, {"body", body}, {"repeat", 3}}}));
    auto r = cloud_polish("a", "b", fast);
    ASSERT_FALSE(r);
    // The quote keeps the 4095 whole characters and a marker naming the 4096-byte cut. The same
    // quote appears in the final error and in the last attempt's log line.
    const std::string quote = "HTTP 500 Internal Server Error: " + std::string(4095, 'a') +
                              " [reply cut after 4096 bytes]";
    EXPECT_EQ(r.error(),
              "Cloud polish failed after 3 attempts. Please check your network connection. Last "
              "error: " +
                  quote);
    auto lines = log.matching("[cloud] Polish attempt ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[cloud] Polish attempt 3 failed: " + quote);
}
