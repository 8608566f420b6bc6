// The compiled configuration, the access table, and the embedded pages as served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "shell/acl.h"
#include "shell/app_context.h"
#include "shell/command.h"
#include "shell/scheme.h"
#include "test_support.h"

namespace mx::test {
namespace {

using namespace mx::shell;

const AppContext& ctx() {
    static AppContext c = build_app_context(kProductAssets);
    return c;
}

TEST(AppContext, IdentityAndVersion) {
    EXPECT_EQ(ctx().identity.product_name, "Murmelix");
    EXPECT_EQ(ctx().identity.version, "1.0.19");
    EXPECT_EQ(ctx().package.version, (SemVer{1, 0, 19, "", ""}));
    EXPECT_EQ(ctx().package.package_name, "murmelix");
    EXPECT_EQ(ctx().identity.identifier.size(), 20u);
    EXPECT_EQ(std::count(ctx().identity.identifier.begin(), ctx().identity.identifier.end(), '.'),
              2);
    EXPECT_FALSE(ctx().csp.has_value());
    EXPECT_EQ(ctx().default_window_icon.rgba.size(), 4096u);
}

TEST(AppContext, SemanticVersions) {
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
    for (const char* bad :
         {"", "1.0", "1.0.19.1", "01.0.0", "1.x.0", "1.0.0-", "1.0.0+", "v1.0.0", "1..0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, TwoWindowsInOrderWithTheirProperties) {
    ASSERT_EQ(ctx().windows.size(), 2u);
    const auto& s = ctx().windows[0];
    const auto& r = ctx().windows[1];
    EXPECT_EQ(s.label, "settings");
    EXPECT_EQ(s.url, "/index.html");
    EXPECT_EQ(s.title, "Murmelix");
    EXPECT_EQ(std::pair(s.width, s.height), std::pair(720.0, 500.0));
    EXPECT_TRUE(s.create && !s.visible && s.center && s.resizable && s.transparent && s.shadow &&
                s.focus);
    EXPECT_FALSE(s.decorations || s.always_on_top || s.skip_taskbar);
    EXPECT_EQ(r.label, "recorder");
    EXPECT_EQ(r.url, "recorder.html");
    EXPECT_EQ(r.title, "");
    EXPECT_EQ(std::pair(r.width, r.height), std::pair(300.0, 80.0));
    EXPECT_TRUE(r.create && r.transparent && r.always_on_top && r.skip_taskbar && r.maximizable);
    EXPECT_FALSE(r.visible || r.center || r.resizable || r.decorations || r.shadow);
    // Departure: the overlay never takes the focus.
    EXPECT_FALSE(r.focus || r.focusable);
    for (const auto& w : ctx().windows) {
        EXPECT_TRUE(w.drag_drop_enabled);
        EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito || w.javascript_disabled ||
                     w.fullscreen);
        EXPECT_FALSE(w.x || w.y || w.min_width || w.max_height || w.devtools || w.background_color);
    }
}

TEST(AppContext, PluginMapHasTheDeepLinkSchemeAndTheUpdater) {
    const auto& p = ctx().plugins;
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.begin().key(), "deep-link");
    EXPECT_EQ(dump_json(p["deep-link"]), R"({"desktop":{"schemes":["murmelix"]}})");
    const auto& u = p["updater"];
    EXPECT_EQ(u.begin().key(), "endpoints");
    ASSERT_EQ(u["endpoints"].size(), 1u);
    std::string feed = u["endpoints"][0];
    EXPECT_EQ(feed.rfind("https://", 0), 0u);
    EXPECT_EQ(feed.substr(feed.size() - 13), "/version.json");
    std::string key = u["pubkey"];
    ASSERT_EQ(key.size(), 152u);
    ASSERT_EQ(sodium_init() >= 0, true);
    unsigned char file[120];
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(file, sizeof file, key.data(), key.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    ASSERT_EQ(len, 114u);
    std::string text(reinterpret_cast<char*>(file), len);
    EXPECT_EQ(text.find('\n'), 56u);
    EXPECT_EQ(text.back(), '\n');
}

TEST(AccessTable, Has117CommandsGrantedLocallyToBothWindows) {
    const auto& t = ctx().access;
    EXPECT_EQ(t.allowed.size(), 117u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    EXPECT_FALSE(t.app_commands_need_grant);
    std::map<std::string, int> per_plugin;
    for (const auto& [name, grants] : t.allowed) {
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"recorder", "settings"}));
        EXPECT_TRUE(grants[0].webviews.empty());
        per_plugin[name.substr(7, name.find('|') - 7)]++;
    }
    const std::map<std::string, int> expected = {
        {"app", 7},    {"autostart", 3}, {"clipboard-manager", 2},
        {"dialog", 3}, {"event", 4},     {"global-shortcut", 2},
        {"image", 5},  {"menu", 22},     {"opener", 2},
        {"path", 8},   {"process", 2},   {"resources", 1},
        {"tray", 11},  {"updater", 4},   {"webview", 4},
        {"window", 37}};
    EXPECT_EQ(per_plugin, expected);
    ASSERT_EQ(t.global_scopes.size(), 1u);
    EXPECT_EQ(dump_json(json(t.global_scopes.at("opener").allow)),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(AccessTable, Resolution) {
    const auto& t = ctx().access;
    const Origin local{true, "murmelix-app://localhost/index.html"};
    const Origin remote{false, "https://example.com/"};
    struct Case {
        const char* cmd;
        const char* window;
        const Origin* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:window|hide", "recorder", &local, true},
        {"plugin:window|hide", "settings", &local, true},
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
    for (const auto& c : cases)
        EXPECT_EQ(resolve_access(t, c.cmd, c.window, c.window, *c.origin).has_value(), c.allowed)
            << c.cmd << " " << c.window;
    EXPECT_EQ(not_allowed_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(not_found_text("get_settingsX"), "Command get_settingsX not found");
}

TEST(AccessTable, OpenerScope) {
    const auto& t = ctx().access;
    for (const char* ok : {"https://example.com/a?b", "http://x", "mailto:a@b.c", "tel:+4912"})
        EXPECT_FALSE(check_open_url(t, ok, false)) << ok;
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", " https://x", ""})
        EXPECT_EQ(check_open_url(t, bad, false),
                  std::optional<std::string>(std::string("Not allowed to open url ") + bad));
    EXPECT_TRUE(check_open_url(t, "https://example.com", true));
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
        path.insert(path.begin(), '/');
        SCOPED_TRACE(path);
        PageResponse r = serve_page_path(kProductAssets, path);
        EXPECT_EQ(r.status, 200);
        // (Compared whole; a failure here after a new page build means the table is stale.)
        const std::string built = read_text(e.path());
        EXPECT_TRUE(r.body == built)
            << "served " << r.body.size() << " bytes, built " << built.size();
        const std::string ext = e.path().extension().string();
        const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                          {".js", "text/javascript; charset=utf-8"},
                                                          {".css", "text/css; charset=utf-8"},
                                                          {".png", "image/png"}};
        if (types.count(ext)) {
            EXPECT_EQ(r.mime, types.at(ext));
        }
    }
    EXPECT_EQ(files, kProductAssets.count);
    EXPECT_TRUE(serve_page_path(kProductAssets, "/").body == read_text(dist / "index.html"));
    for (const char* missing :
         {"/nope.html", "/assets/", "index.html", "/../index.html", "/INDEX.HTML"})
        EXPECT_EQ(serve_page_path(kProductAssets, missing).status, 404) << missing;
}

std::string csp_hash_of(const std::filesystem::path& p) {
    std::string bytes = read_text(p);
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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
        auto src = html.find("src=\"", tag) + 5;
        return html.substr(src, html.find('"', src) - src);
    };
    auto preload = [&]() {
        std::string html = read_text(dist / "index.html");
        auto tag = html.find("rel=\"modulepreload\"");
        auto href = html.find("href=\"", tag) + 6;
        return html.substr(href, html.find('"', href) - href);
    };
    const std::string scripts[3] = {module_src("index.html"), module_src("recorder.html"),
                                    preload()};
    for (int i = 0; i < 3; ++i) {
        std::string h = kProductAssets.script_hashes[i];
        EXPECT_EQ(h.size(), 53u);
        EXPECT_EQ(h, csp_hash_of(dist / scripts[i].substr(1))) << scripts[i];
    }
}

TEST(Reply, AnsweredExactlyOnceAndWhenDropped) {
    std::vector<std::pair<bool, std::string>> got;
    {
        auto r = std::make_shared<Reply>(
            [&](bool ok, const ordered_json& v) { got.emplace_back(ok, dump_json(v)); });
        r->resolve(1);
        r->reject("late");
        r->resolve(2);
    }
    {
        Reply dropped([&](bool ok, const ordered_json& v) { got.emplace_back(ok, dump_json(v)); });
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::pair(true, std::string("1")));
    EXPECT_EQ(got[1], std::pair(false, std::string("\"the call ended without an answer\"")));
    EXPECT_EQ(channel_id(json::parse(R"({"__channel__": 4})")), 4u);
    for (const char* bad : {R"({"__channel__": -1})", R"({"__channel__": "4"})", "4",
                            R"({"__channel__": 4, "x": 1})"})
        EXPECT_FALSE(channel_id(json::parse(bad))) << bad;
}

}  // namespace
}  // namespace mx::test
