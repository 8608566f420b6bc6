/*
 * Tests the models catalogue: defaults built from the build's hub settings, the compact and pretty
 * writers checked against fixed text, the strict reader's accept and refuse rules, and the loader
 * that reads the catalogue file under a temporary home. Most test texts come from the pretty form
 * of `custom_config()`, changed by `edit`, which must match exactly once. Each case therefore
 * differs from a known-good catalogue by a single change. Loader tests check three things after
 * each load: the returned value, the lines caught by `LogCapture`, and what is left in the folder
 * (the catalogue plus its `models.json.bak-` copies). Each loader test makes its own `TempHome`,
 * so no file carries over between tests.
 */
#include "config/models_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "log_capture.h"
#include "test_support.h"

using namespace mx;
namespace fs = std::filesystem;
using mx::test::LogCapture;
using mx::test::read_text;
using mx::test::write_text;

namespace {

// The single line the loader logs when it falls back. Loader cases that log must produce exactly
// this line and nothing else.
const char* kParseFailed = "[config] Failed to parse models.json, using defaults";

// Trailing slashes are stripped from the build's base, so a base with or without a final '/' gives
// one separator. Base "x/", account "a", repo "r" and file "f" give "x/a/r/resolve/main/f".
std::string hub_url(const char* account, const char* repo, const char* file) {
    std::string base = EXPECTED_HUB_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + account + "/" + repo + "/resolve/main/" + file;
}

std::string asr_url() {
    return hub_url(EXPECTED_ASR_ACCOUNT, "whisper.cpp", "ggml-large-v3-turbo-q5_0.bin");
}
std::string polish_url() {
    return hub_url(EXPECTED_POLISH_ACCOUNT, "gemma-4-E4B-it-GGUF", "gemma-4-E4B-it-Q4_K_M.gguf");
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so a replacement that itself contains `from` is
    // not replaced again, and the loop always ends.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// Replaces the one occurrence of `from`; a missing one is a fault of the test table.
std::string edit(const std::string& s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    // The second search starts one byte after the match, so overlapping repeats also count.
    // Throwing stops the test instead of quietly testing an unedited text.
    if (p == std::string::npos || s.find(from, p + 1) != std::string::npos)
        throw std::runtime_error("test edit does not match once: " + from);
    return s.substr(0, p) + to + s.substr(p + from.size());
}

// A valid catalogue that differs from the defaults, so a fallback is visible.
ModelsConfig custom_config() {
    // Fields in both sections are changed, so a result equal to the defaults shows that a fallback
    // happened.
    ModelsConfig c = default_models_config();
    c.asr.display_name = "My Whisper";
    c.asr.url = "http://127.0.0.1:1/files/asr.bin";
    c.polish.model_id = "my-polish";
    c.polish.context_history_count = 7;
    return c;
}

// The pretty form fixes the layout the edit anchors must match: a space after each colon, two
// spaces before a section name and four before a member.
std::string custom_text() { return serialize_models_config_pretty(custom_config()); }

}  // namespace

TEST(ModelsConfigDefaults, DownloadAddressesComeFromTheBuildSettings) {
    ModelsConfig d = default_models_config();
    EXPECT_EQ(d.asr.url, asr_url());
    EXPECT_EQ(d.polish.url, polish_url());
    EXPECT_NE(std::string(EXPECTED_ASR_ACCOUNT), std::string(EXPECTED_POLISH_ACCOUNT));
    EXPECT_EQ(d.asr.url.rfind("https://", 0), 0u);
}

TEST(ModelsConfigWriting, PrettyDefaultsMatchTheGoldenFileByteForByte) {
    std::string golden = read_text(test::source_dir() / "tests/config/golden/models_default.json");
    // The golden file holds placeholders, so the same file matches any build's addresses.
    golden = replace_all(golden, "@ASR_URL@", asr_url());
    golden = replace_all(golden, "@POLISH_URL@", polish_url());
    EXPECT_EQ(serialize_models_config_pretty(default_models_config()), golden);
}

TEST(ModelsConfigWriting, CompactFormHasNoWhitespaceAndTheTableOrder) {
    // The members follow the catalogue's table order, not sorted order. The `j` delimiter is
    // needed because the text contains ")"". The "\n" inside these raw strings is a literal
    // backslash and n, which is the JSON escape.
    std::string expected =
        R"j({"asr":{"model_id":"whisper-large-v3-turbo","model_file":"ggml-large-v3-turbo-q5_0.bin",)j"
        R"j("display_name":"Whisper Large V3 Turbo (99 languages)","url":")j" +
        asr_url() +
        R"j(","size_bytes":574000000},"polish":{"model_id":"gemma-4-e4b",)j"
        R"j("model_file":"gemma-4-E4B-it-Q4_K_M.gguf","display_name":"Gemma 4 E4B (AI Polish)",)j"
        R"j("url":")j" +
        polish_url() +
        R"j(","size_bytes":5340000000,"template_prefix":"<start_of_turn>user\n",)j"
        R"j("template_suffix":"<end_of_turn>\n<start_of_turn>model\n",)j"
        R"j("stop_tokens":["<end_of_turn>","<start_of_turn>","<eos>"],)j"
        R"j("system_prefix":"<start_of_turn>system\n","system_suffix":"<end_of_turn>\n",)j"
        R"("context_history_count":5}})";
    EXPECT_EQ(serialize_models_config(default_models_config()), expected);
}

TEST(ModelsConfigWriting, EscapesOnlyWhatJsonRequiresAndKeepsExtremeIntegers) {
    ModelsConfig c = default_models_config();
    c.asr.display_name = "q\"b\\s\x01\t\n\x7f\xc3\xbc/";
    c.asr.size_bytes = 18446744073709551615ULL;
    c.polish.stop_tokens.clear();
    // Together with the largest unsigned `size_bytes`, this is written with all its digits, as the
    // search strings show.
    c.polish.context_history_count = INT64_MIN;
    std::string compact = serialize_models_config(c);
    EXPECT_NE(compact.find(R"("display_name":"q\"b\\s\u0001\t\n)"
                           "\x7f\xc3\xbc/\""),
              std::string::npos)
        << compact;
    EXPECT_NE(compact.find(R"("size_bytes":18446744073709551615})"), std::string::npos);
    EXPECT_NE(compact.find(R"("stop_tokens":[],)"), std::string::npos);
    EXPECT_NE(compact.find(R"("context_history_count":-9223372036854775808})"), std::string::npos);
    std::string pretty = serialize_models_config_pretty(c);
    // An empty list keeps "[]" on one line in the pretty form as well.
    EXPECT_NE(pretty.find("\n    \"stop_tokens\": [],\n"), std::string::npos) << pretty;

    // Reading the pretty text back must give every edited field again.
    auto back = parse_models_config(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
}

// `check` runs only when the parse succeeds. It is left empty where success alone is the point.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    std::function<void(const ModelsConfig&)> check = {};
};

TEST(ModelsConfigReading, StrictRules) {
    // Each anchor below must occur exactly once in `base`. For example, the history line exists
    // only in the polish section.
    const std::string base = custom_text();
    const std::string asr_size = "\"size_bytes\": 574000000";
    const std::string history = "\"context_history_count\": 7";
    // This matches the pretty layout of the three default stop tokens, with six spaces before each
    // item.
    const std::string stops =
        "\"stop_tokens\": [\n      \"<end_of_turn>\",\n      \"<start_of_turn>\",\n      "
        "\"<eos>\"\n    ]";

    // Each section is rebuilt by walking its members backwards, and "polish" is set before "asr".
    // The text therefore lists sections and members in reverse of the writer's order, yet it must
    // read back as the same catalogue.
    ordered_json reordered = ordered_json::object();
    {
        ordered_json j = models_config_to_json(custom_config());
        ordered_json asr = ordered_json::object(), polish = ordered_json::object();
        for (auto it = j["asr"].rbegin(); it != j["asr"].rend(); ++it) asr[it.key()] = it.value();
        for (auto it = j["polish"].rbegin(); it != j["polish"].rend(); ++it)
            polish[it.key()] = it.value();
        reordered["polish"] = polish;
        reordered["asr"] = asr;
    }

    // The rules the cases pin down: unknown members are ignored even when they repeat or hold
    // repeated names, but the nesting limit still covers their contents. A repeated known member
    // is refused. `size_bytes` takes only the integers 0 through 2^64-1, so -0, fractions and
    // exponent forms fail. `context_history_count` takes any 64-bit signed integer and is 5 when
    // absent. `stop_tokens` is required but may be empty.
    std::vector<ParseCase> cases = {
        {"as written", base, true, [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); }},
        {"surrounding whitespace", " \t\r\n" + base + " \t\r\n", true},
        {"members in any order", reordered.dump(), true,
         [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); }},
        {"unknown members at every level",
         edit(edit(edit(base, "{\n  \"asr\": {",
                        R"({"extra": [1, {"a": null}], "asr": {"note": {"x": 1.5e3},)"),
                   "\"polish\": {", "\"polish\": {\"z\": true,"),
              history, history + ", \"url2\": \"x\""),
         true, [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); }},
        {"repeated unknown member", edit(base, "\"asr\": {", "\"asr\": {\"n\": 1, \"n\": [2],"),
         true, [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); }},
        {"unknown member whose value repeats a key",
         edit(base, "\"polish\": {",
              R"("x": {"model_id": "a", "model_id": {"b": 1, "b": 2}}, "polish": {)"),
         true, [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); }},
        {"unknown member nested past the limit",
         edit(base, "\"asr\": {",
              "\"asr\": {\"deep\": " + std::string(200, '[') + std::string(200, ']') + ","),
         false},
        {"repeated context_history_count", edit(base, history, history + ", " + history), false},
        {"NUL after the catalogue", base + std::string(1, '\0'), false},
        {"NUL and junk after the catalogue", base + std::string("\0{]junk", 7), false},
        {"byte-order mark", "\xEF\xBB\xBF" + base, false},
        {"empty", "", false},
        {"whitespace only", " \n", false},
        {"two values", base + " {}", false},
        {"trailing garbage", base + "x", false},
        {"an array", "[]", false},
        {"null", "null", false},
        {"comment", "// c\n" + base, false},
        {"duplicate member in asr", edit(base, "\"asr\": {", "\"asr\": {\"model_id\": \"x\","),
         false},
        {"duplicate top-level member", edit(base, "{\n  \"asr\"", "{\"polish\": {}, \"asr\""),
         false},
        {"size_bytes largest unsigned",
         edit(base, asr_size, "\"size_bytes\": 18446744073709551615"), true,
         [](const ModelsConfig& c) { EXPECT_EQ(c.asr.size_bytes, 18446744073709551615ULL); }},
        {"size_bytes 2^64", edit(base, asr_size, "\"size_bytes\": 18446744073709551616"), false},
        {"size_bytes -1", edit(base, asr_size, "\"size_bytes\": -1"), false},
        {"size_bytes -0", edit(base, asr_size, "\"size_bytes\": -0"), false},
        {"size_bytes 0", edit(base, asr_size, "\"size_bytes\": 0"), true,
         [](const ModelsConfig& c) { EXPECT_EQ(c.asr.size_bytes, 0u); }},
        {"size_bytes 5.34e9", edit(base, asr_size, "\"size_bytes\": 5.34e9"), false},
        {"size_bytes with fraction", edit(base, asr_size, "\"size_bytes\": 574000000.0"), false},
        {"size_bytes as text", edit(base, asr_size, "\"size_bytes\": \"574000000\""), false},
        {"size_bytes null", edit(base, asr_size, "\"size_bytes\": null"), false},
        {"context_history_count smallest",
         edit(base, history, "\"context_history_count\": -9223372036854775808"), true,
         [](const ModelsConfig& c) { EXPECT_EQ(c.polish.context_history_count, INT64_MIN); }},
        {"context_history_count 2^63",
         edit(base, history, "\"context_history_count\": 9223372036854775808"), false},
        {"context_history_count fraction", edit(base, history, "\"context_history_count\": 1.5"),
         false},
        {"context_history_count null", edit(base, history, "\"context_history_count\": null"),
         false},
        {"context_history_count absent", edit(base, ",\n    " + history, ""), true,
         [](const ModelsConfig& c) { EXPECT_EQ(c.polish.context_history_count, 5); }},
        {"stop_tokens absent", edit(base, stops + ",", ""), false},
        {"stop_tokens holding a number", edit(base, stops, "\"stop_tokens\": [1]"), false},
        {"stop_tokens empty", edit(base, stops, "\"stop_tokens\": []"), true,
         [](const ModelsConfig& c) { EXPECT_TRUE(c.polish.stop_tokens.empty()); }},
        {"model_id absent", edit(base, "\"model_id\": \"whisper-large-v3-turbo\",", ""), false},
        {"model_id a number",
         edit(base, "\"model_id\": \"whisper-large-v3-turbo\"", "\"model_id\": 1"), false},
        {"asr an array",
         [] {
             // The section keeps its values in order but loses its names, so "asr" becomes an
             // array where an object is required.
             ordered_json j = models_config_to_json(custom_config());
             ordered_json values = ordered_json::array();
             for (auto& v : j["asr"]) values.push_back(v);
             j["asr"] = values;
             return j.dump();
         }(),
         false},
        {"raw line feed in a text", edit(base, "My Whisper", "My\nWhisper"), false},
        {"raw tab in a text", edit(base, "My Whisper", "My\tWhisper"), false},
        {"escapes in a text", edit(base, "My Whisper", R"(M\u00fc\n\t\"\\\/\ud83d\ude00)"), true,
         [](const ModelsConfig& c) {
             EXPECT_EQ(c.asr.display_name, "M\xc3\xbc\n\t\"\\/\xf0\x9f\x98\x80");
         }},
        {"lone surrogate escape", edit(base, "My Whisper", R"(\ud83d)"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_models_config(c.text);
        // A failure prints the reader's error message to explain the mismatch.
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("parsed") : r.error());
        if (r.ok() && c.check) c.check(*r);
    }
}

namespace {

// `logs` says whether the single fallback line must be logged. `replaced` and `check` are
// described on their fields.
struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool logs;
    bool replaced;  // the file now holds the pretty defaults and the old text is kept in a copy
    std::function<void(const ModelsConfig&)> check = {};
};

fs::path catalogue_path(const test::TempHome& home) {
    // The catalogue lives in the ".murmelix" folder under the temporary home.
    return home.path() / ".murmelix/models.json";
}

// The kept copies of bad catalogues, oldest first, by their contents.
std::vector<std::string> bad_copies(const fs::path& catalogue) {
    std::vector<fs::path> names;
    // Only names starting with "models.json.bak-" count, so a plain "models.json.bak" is never one
    // of them.
    for (const auto& e : fs::directory_iterator(catalogue.parent_path()))
        if (e.path().filename().string().rfind("models.json.bak-", 0) == 0)
            names.push_back(e.path());
    // Names are sorted so the list comes out in a fixed order, the one the comment above
    // describes.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(read_text(n));
    return out;
}

}  // namespace

TEST(ModelsConfigLoading, FileContentsDecideValuesLogAndRewrite) {
    const std::string base = custom_text();
    const std::string defaults_text = serialize_models_config_pretty(default_models_config());
    // The leading comma and line break go with the member, so removing this text leaves valid
    // JSON.
    const std::string history = ",\n    \"context_history_count\": 7";
    const std::string asr_size = "\"size_bytes\": 574000000";
    auto is_custom = [](const ModelsConfig& c) { EXPECT_EQ(c, custom_config()); };

    std::vector<LoadCase> cases = {
        {"valid", base, false, false, is_custom},
        {"extra member in asr", edit(base, "\"asr\": {", "\"asr\": {\"mine\": [true, null],"),
         false, false, is_custom},
        {"no context_history_count", edit(base, history, ""), false, false,
         [](const ModelsConfig& c) {
             EXPECT_EQ(c.polish.context_history_count, 5);
             EXPECT_EQ(c.asr.display_name, "My Whisper");
         }},
        {"empty", std::string(), true, true},
        {"byte-order mark", "\xEF\xBB\xBF" + base, true, true},
        {"an array", "[]", true, true},
        {"size_bytes 5.34e9", edit(base, asr_size, "\"size_bytes\": 5.34e9"), true, true},
        {"size_bytes -1", edit(base, asr_size, "\"size_bytes\": -1"), true, true},
        {"size_bytes 2^64", edit(base, asr_size, "\"size_bytes\": 18446744073709551616"), true,
         true},
        {"duplicate key", edit(base, "\"asr\": {", "\"asr\": {\"url\": \"x\","), true, true},
        {"raw line feed in a text", edit(base, "My Whisper", "My\nWhisper"), true, true},
        {"invalid UTF-8", edit(base, "My Whisper", "My \xff Whisper"), false, true},
        {"NUL and junk after a valid catalogue", base + std::string("\0junk", 5), true, true},
        {"size_bytes -0", edit(base, asr_size, "\"size_bytes\": -0"), true, true},
        {"no stop_tokens", edit(base, "\"stop_tokens\"", "\"stop_tokenz\""), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh home, so copies and rewrites from one case cannot affect the
        // next.
        test::TempHome home;
        const fs::path path = catalogue_path(home);
        fs::create_directories(path.parent_path());
        write_text(path, *c.file);

        LogCapture log;
        ModelsConfig got = load_models_config();
        auto lines = log.lines();
        // A logging case must produce exactly one line, the fallback message.
        if (c.logs)
            EXPECT_EQ(lines, std::vector<std::string>{kParseFailed});
        else
            EXPECT_TRUE(lines.empty());

        // A replaced file now holds the pretty defaults, and its old bytes are kept in exactly one
        // copy. Otherwise the file must be byte-for-byte untouched, with no copy.
        if (c.replaced) {
            EXPECT_EQ(got, default_models_config());
            EXPECT_EQ(read_text(path), defaults_text);
            EXPECT_EQ(bad_copies(path), std::vector<std::string>{*c.file});
        } else {
            EXPECT_EQ(read_text(path), *c.file);
            EXPECT_TRUE(bad_copies(path).empty());
        }
        if (c.check) c.check(got);
    }
}

// A missing catalogue is written as the pretty defaults without a log line, and its folder is made
// owner-only (0700).
TEST(ModelsConfigLoading, MissingFileIsCreatedSilentlyAndThenOnlyRead) {
    test::TempHome home;
    const fs::path path = catalogue_path(home);
    LogCapture log;

    EXPECT_EQ(load_models_config(), default_models_config());
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(read_text(path), serialize_models_config_pretty(default_models_config()));
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(bad_copies(path).empty());

    // The second call reads the written file back and leaves it alone.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // An unchanged inode shows the second load did not swap in a new file.
    ino_t inode = st.st_ino;
    EXPECT_EQ(load_models_config(), default_models_config());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_TRUE(log.lines().empty());

    // A hand edit is picked up at once: nothing is cached.
    write_text(path, custom_text());
    EXPECT_EQ(load_models_config(), custom_config());
}

// A folder where the catalogue should be gives the defaults on every call. It is neither logged,
// removed nor copied.
TEST(ModelsConfigLoading, FolderAtThePathGivesDefaultsEveryTimeAndIsLeftAlone) {
    test::TempHome home;
    const fs::path path = catalogue_path(home);
    fs::create_directories(path / "inside");
    LogCapture log;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(load_models_config(), default_models_config());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_TRUE(bad_copies(path).empty());
}

TEST(ModelsConfigLoading, BadFileIsReplacedOnceThenTheDefaultsAreRead) {
    test::TempHome home;
    const fs::path path = catalogue_path(home);
    fs::create_directories(path.parent_path());
    // "{" is cut short and fails to parse. The first load logs, copies and rewrites it. The second
    // load reads the defaults, so there is one log line and one copy.
    write_text(path, "{");
    LogCapture log;
    EXPECT_EQ(load_models_config(), default_models_config());
    EXPECT_EQ(load_models_config(), default_models_config());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(bad_copies(path), std::vector<std::string>{"{"});
    // Only the catalogue and its backup: no temporary file left behind.
    int n = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        (void)e;
        ++n;
    }
    // The two entries are the catalogue and its one copy.
    EXPECT_EQ(n, 2);
}

TEST(ModelsConfigLoading, EachBadEditIsKeptUnderItsOwnNameAndOnlyTheNewestFive) {
    test::TempHome home;
    const fs::path path = catalogue_path(home);
    fs::create_directories(path.parent_path());
    // A plain ".bak" file must survive, since the copy sweep only looks at "models.json.bak-"
    // names.
    write_text(path.string() + ".bak", "a copy from an older version stays");
    std::vector<std::string> edits;
    // Seven bad edits are each followed by two loads. The second load reads the defaults, so it
    // adds no copy. At edit 2 all three copies are present. After edit 6 only the newest five,
    // edits 2 to 6, remain.
    for (int i = 0; i < 7; ++i) {
        edits.push_back("{\"bad edit\": " + std::to_string(i));
        write_text(path, edits.back());
        EXPECT_EQ(load_models_config(), default_models_config());
        // Read back while the defaults are in place: no second copy of the same edit.
        EXPECT_EQ(load_models_config(), default_models_config());
        if (i == 2) {
            EXPECT_EQ(bad_copies(path), edits);
        }
    }
    EXPECT_EQ(bad_copies(path), std::vector<std::string>(edits.begin() + 2, edits.end()));
    EXPECT_EQ(read_text(path.string() + ".bak"), "a copy from an older version stays");
}
