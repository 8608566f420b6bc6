// The compiled configuration, the access table, and the embedded pages as served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "shell/acl.h"
#include "shell/app_context.h"
#include "shell/command.h"
#include "shell/scheme.h"
#include "shell/updater_service.h"
#include "test_support.h"

namespace mx::test {
namespace {

using namespace mx::shell;

// Built once from the product's assets and shared by every test in this file.
const AppContext& ctx() {
    static AppContext c = build_app_context(kProductAssets);
    return c;
}

TEST(AppContext, TheVersionIsTheUpdatersCurrentOne) {
    // What the updater compares a release with is the version the configuration states.
    EXPECT_EQ(parse_semver(ctx().identity.version), ctx().package.version);
    // The pre-release and build parts are kept apart: "1.2.3-rc.1+b5" gives 1, 2, 3, "rc.1" and
    // "b5".
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
    // Each is refused: a missing or fourth component, a leading zero, a non-digit, an empty part
    // after "-" or "+", a "v" prefix and an empty component.
    for (const char* bad :
         {"", "1.0", "1.0.19.1", "01.0.0", "1.x.0", "1.0.0-", "1.0.0+", "v1.0.0", "1..0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, TheUpdaterGetsAFeedOverHttpsAndAKeyItCanCheckWith) {
    const auto& u = ctx().plugins["updater"];
    ASSERT_EQ(u["endpoints"].size(), 1u);
    const std::string feed = u["endpoints"][0];
    EXPECT_EQ(feed.rfind("https://", 0), 0u) << feed;
    // The key is taken: the check gets as far as the (empty) signature.
    auto st = verify_minisign("package", "", u["pubkey"].get<std::string>());
    ASSERT_FALSE(st);
    // The error must not mention the public key, so the check failed only after the key was
    // accepted.
    EXPECT_EQ(st.error().find("public key"), std::string::npos) << st.error();
}

TEST(AccessTable, EveryGrantAdmitsOnlyOurOwnPagesInTheTwoWindows) {
    const auto& t = ctx().access;
    // The same page address counts only with the first field true; remote differs from local in
    // both fields.
    const Origin local{true, "murmelix-app://localhost/index.html"};
    const Origin remote{false, "https://example.com/"};
    ASSERT_FALSE(t.allowed.empty());
    for (const auto& [name, grants] : t.allowed) {
        SCOPED_TRACE(name);
        // Every granted command passes in both named windows from a local page, and is refused
        // from a remote page or from any other label.
        EXPECT_TRUE(resolve_access(t, name, "settings", "settings", local));
        EXPECT_TRUE(resolve_access(t, name, "recorder", "recorder", local));
        EXPECT_FALSE(resolve_access(t, name, "settings", "settings", remote));
        EXPECT_FALSE(resolve_access(t, name, "other", "other", local));
    }
}

TEST(AccessTable, ACommandNotGrantedIsRefused) {
    const auto& t = ctx().access;
    const Origin local{true, "murmelix-app://localhost/index.html"};
    const Origin remote{false, "https://example.com/"};
    struct Case {
        const char* cmd;
        const char* window;
        const Origin* origin;
        bool allowed;
    };
    // Names are matched case by case: "Window", "Hide" and "Settings" are refused, though their
    // lower-case forms pass.
    const Case cases[] = {
        {"plugin:window|hide", "recorder", &local, true},
        {"plugin:window|hide", "settings", &local, true},
        // The overlay's picker takes the keyboard and gives it back.
        {"plugin:window|set_focus", "recorder", &local, true},
        {"plugin:window|set_focusable", "recorder", &local, true},
        {"plugin:window|set_focusable", "settings", &local, true},
        {"plugin:window|set_title", "settings", &local, false},
        {"plugin:deep-link|get_current", "settings", &local, false},
        {"plugin:clipboard-manager|read_text", "recorder", &local, true},
        {"plugin:clipboard-manager|write_text", "recorder", &local, true},
        {"plugin:clipboard-manager|read_image", "recorder", &local, false},
        {"plugin:clipboard-manager|clear", "recorder", &local, false},
        {"plugin:global-shortcut|register", "settings", &local, true},
        {"plugin:global-shortcut|unregister_all", "settings", &local, false},
        {"plugin:dialog|message", "settings", &local, true},
        {"plugin:opener|open_path", "settings", &local, false},
        {"plugin:Window|hide", "settings", &local, false},
        {"plugin:window|Hide", "settings", &local, false},
        {"plugin:window|hide", "Settings", &local, false},
        {"plugin:window|hide", "other", &local, false},
        {"plugin:window|hide", "settings", &remote, false},
        {"plugin:event|listen", "recorder", &remote, false},
    };
    // Only whether access resolved is compared, not what it resolved to.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_access(t, c.cmd, c.window, c.window, *c.origin).has_value(), c.allowed)
            << c.cmd << " " << c.window;
    EXPECT_EQ(not_allowed_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(not_found_text("get_settingsX"), "Command get_settingsX not found");
}

TEST(AccessTable, OpenerScope) {
    const auto& t = ctx().access;
    // check_open_url returns a refusal text, or nothing when the URL may be opened.
    for (const char* ok : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+4912"})
        EXPECT_FALSE(check_open_url(t, ok, false)) << ok;
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", " https://x", ""})
        EXPECT_EQ(check_open_url(t, bad, false),
                  std::optional<std::string>(std::string("Not allowed to open url ") + bad));
    // With the last argument true, even a URL allowed above is refused.
    EXPECT_TRUE(check_open_url(t, "https://example.com", true));
    // "*" takes any run and "?" exactly one character: "abbbcde" is a, "bbb", c, "d", e; "abbbce"
    // leaves nothing for "?" between c and e.
    EXPECT_TRUE(glob_match("a*c?e", "abbbcde"));
    EXPECT_FALSE(glob_match("a*c?e", "abbbce"));
}

TEST(EmbeddedPages, EveryBuiltFileIsServedByteExactWithItsType) {
    const auto dist = source_dir() / "web" / "dist";
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string path = std::filesystem::relative(e.path(), dist).generic_string();
        // The relative path gets a leading slash, e.g. "assets/x.js" becomes "/assets/x.js", as
        // served paths have.
        path.insert(path.begin(), '/');
        SCOPED_TRACE(path);
        PageResponse r = serve_page_path(kProductAssets, path);
        EXPECT_EQ(r.status, 200);
        // (Compared whole; a failure here after a new page build means the table is stale.)
        const std::string built = read_text(e.path());
        // Compared with == so that a mismatch prints only the sizes, not both bodies.
        EXPECT_TRUE(r.body == built)
            << "served " << r.body.size() << " bytes, built " << built.size();
        const std::string ext = e.path().extension().string();
        const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                          {".js", "text/javascript; charset=utf-8"},
                                                          {".css", "text/css; charset=utf-8"},
                                                          {".png", "image/png"}};
        // Extensions that are not in the map are served with some type, but it is not checked.
        if (types.count(ext)) {
            EXPECT_EQ(r.mime, types.at(ext));
        }
    }
    // The counts must be equal, so the table holds no file that the build lacks.
    EXPECT_EQ(files, kProductAssets.count);
    EXPECT_TRUE(serve_page_path(kProductAssets, "/").body == read_text(dist / "index.html"));
    // Refused with 404: an unknown file, a directory, a path without its leading slash, a climb
    // out with "..", and a case mismatch.
    for (const char* missing :
         {"/nope.html", "/assets/", "index.html", "/../index.html", "/INDEX.HTML"})
        EXPECT_EQ(serve_page_path(kProductAssets, missing).status, 404) << missing;
}

// Gives the hash in CSP source form, quotes included: 'sha256-' followed by base64 of the digest.
std::string csp_hash_of(const std::filesystem::path& p) {
    std::string bytes = read_text(p);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The encoded length counts the terminating NUL, which sodium_bin2base64 writes.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

TEST(EmbeddedPages, ScriptHashesMatchTheModulesInOrder) {
    ASSERT_GE(sodium_init(), 0);
    const auto dist = source_dir() / "web" / "dist";
    // The module script of each document, then the module both preload.
    auto module_src = [&](const char* doc) {
        std::string html = read_text(dist / doc);
        auto tag = html.find("<script type=\"module\"");
        // Adding 5 skips src=" itself; the value runs up to the next quote.
        auto src = html.find("src=\"", tag) + 5;
        return html.substr(src, html.find('"', src) - src);
    };
    auto preload = [&]() {
        std::string html = read_text(dist / "index.html");
        auto tag = html.find("rel=\"modulepreload\"");
        auto href = html.find("href=\"", tag) + 6;
        return html.substr(href, html.find('"', href) - href);
    };
    // The order must match the table's: index's module, recorder's module, then the preloaded
    // module.
    const std::string scripts[3] = {module_src("index.html"), module_src("recorder.html"),
                                    preload()};
    for (int i = 0; i < 3; ++i) {
        std::string h = kProductAssets.script_hashes[i];
        // 53 = 8 for "'sha256-" + 44 base64 characters for 32 bytes + 1 closing quote.
        EXPECT_EQ(h.size(), 53u);
        // substr(1) drops the leading slash, so the path joins onto dist.
        EXPECT_EQ(h, csp_hash_of(dist / scripts[i].substr(1))) << scripts[i];
    }
}

TEST(Reply, AnsweredExactlyOnceAndWhenDropped) {
    std::vector<std::pair<bool, std::string>> got;
    {
        auto r = std::make_shared<Reply>(
            [&](bool ok, const ordered_json& v) { got.emplace_back(ok, dump_json(v)); });
        r->resolve(1);
        // Only the first answer counts; the later reject and resolve are ignored.
        r->reject("late");
        r->resolve(2);
    }
    {
        // A Reply destroyed without an answer rejects with a fixed text.
        Reply dropped([&](bool ok, const ordered_json& v) { got.emplace_back(ok, dump_json(v)); });
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::pair(true, std::string("1")));
    EXPECT_EQ(got[1], std::pair(false, std::string("\"the call ended without an answer\"")));
    EXPECT_EQ(channel_id(json::parse(R"({"__channel__": 4})")), 4u);
    // Each one is refused: a negative number, a string, a bare number, and an object with an extra
    // key.
    for (const char* bad : {R"({"__channel__": -1})", R"({"__channel__": "4"})", "4",
                            R"({"__channel__": 4, "x": 1})"})
        EXPECT_FALSE(channel_id(json::parse(bad))) << bad;
}

}  // namespace
}  // namespace mx::test
