// The updater against the loopback stand-in: the feed's versions and platform entries, the
// minisign check with a key pair made here, progress order, and the atomic replacement.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "shell/semver.h"
#include "shell/updater_service.h"
#include "signing_key.h"
#include "standin_client.h"
#include "test_support.h"

namespace mx {
namespace {

using test::b64;
using test::SigningKey;

// Each case expects compare_versions to give 1, 0 or -1 as a is above, equal to or below b. A
// leading "v" is accepted, build metadata after "+" is ignored ("1.0.19+build5" equals "1.0.19"),
// and a pre-release ranks below its release. Numeric identifiers compare as numbers ("beta.2"
// below "beta.11"), and an alphanumeric identifier ranks above a numeric one ("alpha" above "1").
TEST(UpdaterTest, VersionsCompareAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = {{"1.0.20", "1.0.19", 1},
                          {"1.0.19", "1.0.19", 0},
                          {"1.0.9", "1.0.19", -1},
                          {"2.0.0", "1.99.99", 1},
                          {"1.0.20-beta.1", "1.0.19", 1},
                          {"1.0.19-beta", "1.0.19", -1},
                          {"1.0.19-beta.2", "1.0.19-beta.11", -1},
                          {"1.0.19-alpha", "1.0.19-1", 1},
                          {"v1.0.20", "1.0.19", 1},
                          {"1.0.19+build5", "1.0.19", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(shell::compare_versions(c.a, c.b), c.want) << c.a << " " << c.b;
    // "1.0" has only two parts, so the comparison comes back empty rather than as some order.
    EXPECT_FALSE(shell::compare_versions("1.0", "1.0.19"));
}

// Only numeric identifiers in the main version or the pre-release part refuse a leading zero
// ("01", "rc.01", "00"). "00a" is alphanumeric and passes, and build metadata may carry leading
// zeros ("+01", "build.007"). An empty pre-release ("1.0.0-") or an empty identifier ("a..b") is
// invalid too.
TEST(UpdaterTest, NumericPreReleaseIdentifiersHaveNoLeadingZero) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.0.0-0", true},   {"1.0.0-0a", true},     {"1.0.0-rc.0", true},
        {"1.0.0-00a", true}, {"1.0.0+01", true},     {"1.0.0-rc.1+build.007", true},
        {"1.0.0-01", false}, {"1.0.0-rc.01", false}, {"1.0.0-00", false},
        {"01.0.0", false},   {"1.0.0-", false},      {"1.0.0-a..b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::parse_semver(c.text).has_value(), c.valid) << c.text;
    // One side that does not parse leaves the comparison empty, even though "1.0.19" is valid.
    EXPECT_FALSE(shell::compare_versions("1.0.20-01", "1.0.19"));
}

TEST(UpdaterTest, FeedFromTheServiceNewerSameOlderAndPlatformEntry) {
    test::StandIn service;
    const std::string feed = service.base_url() + "/version.json";
    // The key pair is made only for its public key; this test signs no package.
    shell::UpdaterConfig config{{feed}, SigningKey().pubkey()};
    auto reply = [&](const json& body) {
        service.script("/version.json", json::array({{{"status", 200}, {"body", body.dump()}}}));
    };
    // The stand-in's own feed carries the running version: nothing to do.
    auto same = shell::check_for_update(config, "1.0.19");
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same);

    // An older version is no update. The result is a value, not an error, so it is dereferenced
    // before being tested.
    reply({{"version", "1.0.18"}, {"url", "https://x/a"}, {"signature", "s"}});
    EXPECT_FALSE(*shell::check_for_update(config, "1.0.19"));

    // With a "linux-x86_64" entry present, its url and signature replace the top-level ones, and
    // the notes are kept. The test expects to run on Linux x86_64.
    reply({{"version", "1.0.20"},
           {"notes", "Fixes"},
           {"pub_date", "2026-12-01T00:00:00Z"},
           {"url", "https://x/top"},
           {"signature", "top"},
           {"platforms",
            {{"windows-x86_64", {{"url", "https://x/win"}, {"signature", "w"}}},
             {"linux-x86_64", {{"url", "https://x/linux"}, {"signature", "l"}}}}}});
    auto newer = shell::check_for_update(config, "1.0.19");
    ASSERT_TRUE(newer && *newer) << (newer ? "none" : newer.error());
    EXPECT_EQ((*newer)->version, "1.0.20");
    EXPECT_EQ((*newer)->url, "https://x/linux");
    EXPECT_EQ((*newer)->signature, "l");
    EXPECT_EQ((*newer)->notes, "Fixes");

    // When no entry matches this platform, the top-level url and signature are used.
    reply({{"version", "1.0.20"},
           {"url", "https://x/top"},
           {"signature", "top"},
           {"platforms", {{"windows-x86_64", {{"url", "https://x/win"}, {"signature", "w"}}}}}});
    EXPECT_EQ((*shell::check_for_update(config, "1.0.19"))->url, "https://x/top");

    // An unparsable version is an error, not merely "no update": the outer result itself is false
    // here, unlike the test above.
    reply({{"version", "soon"}, {"url", "https://x/top"}, {"signature", "top"}});
    EXPECT_FALSE(shell::check_for_update(config, "1.0.19"));
    // A failing status is an error whose text carries the status code.
    service.script("/version.json", json::array({{{"status", 500}, {"body", "down"}}}));
    auto down = shell::check_for_update(config, "1.0.19");
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find("500"), std::string::npos);

    // A feed that does not read strictly is no feed.
    for (const std::string& bad :
         {std::string(R"({"version":"1.0.20"})") + '\0' + "x",
          R"({"version":"1.0.20","deep":)" + std::string(200, '[') + std::string(200, ']') + "}"}) {
        // The two bodies are valid JSON followed by a NUL byte and more text, and an object nested
        // 200 arrays deep. Both must fail with the fixed message prefix; rfind(..., 0) == 0 tests
        // that prefix.
        service.script("/version.json", json::array({{{"status", 200}, {"body", bad}}}));
        auto r = shell::check_for_update(config, "1.0.19");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("the update feed is not valid JSON: ", 0), 0u) << r.error();
    }

    // Plain http is only for the loopback address, in tests.
    EXPECT_FALSE(shell::allowed_update_url("http://murmelix.app/version.json"));
    // Plain http off the loopback address and file URLs are both refused.
    EXPECT_FALSE(shell::allowed_update_url("file:///etc/passwd"));
}

TEST(UpdaterTest, SignatureChecks) {
    SigningKey key, other;
    const std::string package = "new program bytes";
    // The baseline: a signature from the same key over the same bytes verifies.
    EXPECT_TRUE(shell::verify_minisign(package, key.sign(package), key.pubkey()));
    struct Case {
        const char* what;
        std::string data, signature;
    };
    // Flipping the lowest bit of the first id byte gives an id one bit away from the real one.
    std::string wrong_id = key.id;
    wrong_id[0] = static_cast<char>(wrong_id[0] ^ 1);
    // A matching key id is not enough when the signing key differs ("another key under our id"). A
    // signature over the raw bytes with algorithm "Ed" is refused where the prehashed "ED" is
    // expected. The last two cases are a base64 string that is no signature file, and an empty
    // one.
    const Case bad[] = {
        {"tampered package", package + "!", key.sign(package)},
        {"another key", package, other.sign(package)},
        {"another key under our id", package, other.sign(package, "t", "ED", key.id)},
        {"wrong key id", package, key.sign(package, "t", "ED", wrong_id)},
        {"not pre-hashed", package, key.sign(package, "t", "Ed")},
        {"garbage", package, "bm90IGEgc2lnbmF0dXJl"},
        {"empty", package, ""},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(shell::verify_minisign(c.data, c.signature, key.pubkey())) << c.what;

    // A trusted comment changed after signing fails the global signature.
    std::string sig_file;
    {
        // sign() returns the whole signature file in base64, so it is decoded into a buffer large
        // enough for it, edited, and encoded again.
        std::string raw(1000, '\0');
        size_t len = 0;
        const std::string s = key.sign(package, "timestamp:1");
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), s.data(),
                          s.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
        raw.resize(len);
        // 11 is the length of "timestamp:1". The signature over the package stays valid, so only
        // the global signature over signature plus trusted comment can fail, and the error must
        // name the trusted comment.
        raw.replace(raw.find("timestamp:1"), 11, "timestamp:2");
        sig_file = b64(raw);
    }
    auto r = shell::verify_minisign(package, sig_file, key.pubkey());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("trusted comment"), std::string::npos) << r.error();
}

TEST(UpdaterTest, DownloadReportsProgressVerifiesThenInstallsAtomically) {
    SigningKey key;
    test::StandIn service;
    const std::string package(100000, 'p');
    // With 16384-byte chunks, 100000 bytes arrive in 7 pieces: 6 full chunks (98304 bytes) and
    // 1696 more.
    service.add_file("murmelix-update", package, {{"chunk_size", 16384}});
    service.add_file("tampered", package + "x");
    shell::Release good{"1.0.20", "", "", service.base_url() + "/files/murmelix-update",
                        key.sign(package)};

    std::vector<std::string> order;
    std::size_t total = 0;
    // Repeated progress calls fold into one "Progress" entry, so order records the phases. total
    // sums every chunk reported.
    shell::DownloadProgress progress{
        [&](std::optional<std::uint64_t> len) {
            order.push_back("Started " + std::to_string(len.value_or(0)));
        },
        [&](std::size_t n) {
            if (order.back() != "Progress") order.push_back("Progress");
            total += n;
        },
        [&] { order.push_back("Finished"); }};
    auto bytes = shell::download_update(good, key.pubkey(), progress);
    ASSERT_TRUE(bytes) << bytes.error();
    // Started carries the announced length, 100000.
    EXPECT_EQ(order, (std::vector<std::string>{"Started 100000", "Progress", "Finished"}));
    EXPECT_EQ(total, package.size());

    shell::Release tampered = good;
    tampered.url = service.base_url() + "/files/tampered";
    // The tampered file fails the signature check, and so does the good file under a fresh key.
    // The empty progress ({}) shows callbacks are optional.
    EXPECT_FALSE(shell::download_update(tampered, key.pubkey(), {}));
    EXPECT_FALSE(shell::download_update(good, SigningKey().pubkey(), {}));

    test::TempDir dir;
    const auto program = dir.path() / "murmelix";
    test::write_text(program, "old program");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // Installing keeps the previous program beside it as "murmelix.old", and the new file keeps
    // mode 0755.
    ASSERT_TRUE(shell::install_update(*bytes, program));
    EXPECT_EQ(test::read_text(program), package);
    EXPECT_EQ(test::read_text(dir.path() / "murmelix.old"), "old program");
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));

    // A program folder we may not write to: a clear refusal, nothing changed.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
    auto refused = shell::install_update("x", program);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    // Root ignores permission bits, so the refusal is only checked for other users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("not writable"), std::string::npos);
        EXPECT_EQ(test::read_text(program), package);
    }
}

// A package that stalls, or that is larger than any program, ends with an error in bounded
// time; nothing reaches the program file.
TEST(UpdaterTest, StalledOrOversizedPackageDownloadsEndWithAnError) {
    SigningKey key;
    test::StandIn service;
    const std::string package(100000, 'p');
    // One byte, then nothing: under a byte a second from the start, so the limit counts at once.
    service.add_file("stalls", package, {{"chunk_size", 1}, {"hold_after", 1}});
    service.add_file("large", package);
    shell::Release release{"1.0.20", "", "", service.base_url() + "/files/stalls",
                           key.sign(package)};
    std::size_t received = 0;
    shell::DownloadProgress progress{nullptr, [&](std::size_t n) { received += n; }, nullptr};

    // The second limit caps the body at 256u << 20 = 268435456 bytes, far above the package. The
    // first limit, 1 here against 60 elsewhere, is what ends the stall as "too slow".
    auto stalled = shell::download_update(release, key.pubkey(), progress, {1, 256u << 20});
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().find("too slow"), std::string::npos) << stalled.error();
    EXPECT_EQ(received, 1u);

    release.url = service.base_url() + "/files/large";
    auto large = shell::download_update(release, key.pubkey(), {}, {60, 50000});
    ASSERT_FALSE(large);
    EXPECT_NE(large.error().find("response body exceeds 50000 bytes"), std::string::npos)
        << large.error();
    EXPECT_TRUE(shell::download_update(release, key.pubkey(), {}, {60, 100000}));
}

// A package announced larger than the limit is refused when its head arrives: none of its body
// is taken or reported. Without an announced length the limit ends it once passed.
TEST(UpdaterTest, OversizedPackageIsRefusedAtItsHead) {
    SigningKey key;
    test::StandIn service;
    // 2u << 20 = 2097152 bytes, well above the 100000-byte cap used below.
    const std::string package(2u << 20, 'p');
    service.add_file("announced", package, {{"chunk_size", 16384}});
    service.add_file("chunked", package, {{"chunk_size", 16384}, {"no_length", true}});
    struct Case {
        const char* name;
        bool started;
        std::size_t most_received;
    } cases[] = {{"announced", false, 0}, {"chunked", true, 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell::Release release{"1.0.20", "", "", service.base_url() + "/files/" + c.name,
                               key.sign(package)};
        bool started = false;
        std::size_t received = 0;
        shell::DownloadProgress progress{[&](std::optional<std::uint64_t>) { started = true; },
                                         [&](std::size_t n) { received += n; }, nullptr};
        auto r = shell::download_update(release, key.pubkey(), progress, {60, 100000});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("response body exceeds 100000 bytes"), std::string::npos)
            << r.error();
        EXPECT_EQ(started, c.started);
        EXPECT_LE(received, c.most_received);
        // The unannounced download must have taken some body before the cap stopped it.
        if (c.started) {
            EXPECT_GT(received, 0u);
        }
    }
}

}  // namespace
}  // namespace mx
