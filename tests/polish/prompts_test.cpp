/*
 * Tests the prompt-file layer as the application sees it from a fresh home folder, one per test.
 * They cover writing the built-in defaults, loading with fallback, the size bound, the check on
 * preset names, the mapping from settings keys to files, failures when the folder cannot be
 * written, and placeholder substitution. Each test owns a TempHome, and its dir() gives the folder
 * where the code under test is expected to write. The small helpers read files back, count
 * substrings, trim ASCII whitespace, and record a file's inode and mtime so that rewrites can be
 * detected.
 */
#include "polish/prompts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/paths.h"
#include "log_capture.h"
#include "polish/default_prompts.h"
#include "test_support.h"

using namespace mx;
using namespace mx::test;

namespace {

// A failed read becomes a marker string, so a comparison reports a mismatch instead of
// dereferencing an empty result.
std::string bytes_of(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<unreadable>");
}

// Counts matches that do not overlap, because each search resumes after the whole match: "aaa"
// with needle "aa" gives 1.
size_t count(std::string_view s, std::string_view needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string_view::npos;
         at = s.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Strips only space, tab, CR and LF from both ends, and input made only of these gives "". For
// example " \tab\r\n" becomes "ab". This matches what load_prompt is expected to return for the
// built-in texts.
std::string trimmed(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Inode plus nanosecond mtime, so a file that was replaced or rewritten compares unequal to its
// earlier id.
struct FileId {
    ino_t ino;
    timespec mtime;
    bool operator==(const FileId& o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileId id_of(const fs::path& p) {
    struct stat st {};
    // A failed stat records a test failure but still returns the zeroed fields.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_ino, st.st_mtim};
}

// A prompts folder that refuses new files, for root too (root ignores mode bits, not sysfs).
void make_prompts_folder_unwritable() {
    const fs::path dir = prompts_dir();
    fs::create_directories(dir.parent_path());
    if (::geteuid() == 0) {
        fs::create_directory_symlink("/sys", dir);
    } else {
        fs::create_directories(dir);
        // Read and execute only, so the folder can be listed and read but no entry can be created
        // in it.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
}

class Prompts : public ::testing::Test {
  protected:
    TempHome home;
    // The tests assume the prompts live under <home>/.murmelix/prompts of this fixture's home.
    fs::path dir() const { return home.path() / ".murmelix" / "prompts"; }
};

}  // namespace

TEST_F(Prompts, FirstStartWritesTheTenDefaultsByteForByteWithCrLf) {
    // The folder must not exist yet, so that ensure_default_prompts has to create it and its
    // parent.
    ASSERT_FALSE(fs::exists(dir()));
    ensure_default_prompts();

    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(dir()))
        on_disk.insert(e.path().filename().string());
    std::set<std::string> expected;
    for (const auto& p : kDefaultPrompts) expected.insert(std::string(p.name));
    EXPECT_EQ(on_disk, expected);
    // Both the .murmelix folder and the prompts folder must have mode exactly 0700.
    EXPECT_EQ(fs::status(home.path() / ".murmelix").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A closing sentence that each default must contain somewhere; for translate.txt it is the
    // placeholder itself.
    const std::map<std::string_view, std::string_view> last_lines = {
        {"punctuation.txt", "Output ONLY the cleaned text, nothing else."},
        {"polish.txt", "Output ONLY the cleaned text, nothing else."},
        {"polish_coding.txt", "Output ONLY the polished text, nothing else."},
        {"polish_chat.txt", "Output ONLY the polished chat message, nothing else."},
        {"polish_email.txt", "Output ONLY the polished email text, nothing else."},
        {"polish_article.txt", "Output ONLY the polished text, nothing else."},
        {"lang_same.txt", "English input must output English."},
        {"translate.txt", "{{target_language}}"},
        {"validate_same.txt", "Respond with ONLY \"PASS\" or \"FAIL\", nothing else."},
        {"validate_translate.txt", "Respond with ONLY \"PASS\" or \"FAIL\", nothing else."},
    };
    for (const auto& p : kDefaultPrompts) {
        SCOPED_TRACE(std::string(p.name));
        const std::string file = bytes_of(dir() / std::string(p.name));
        EXPECT_EQ(file, p.text);
        // The compiled text is the shipped file, byte for byte.
        EXPECT_EQ(file,
                  bytes_of(source_dir() / "src/polish/default_prompts" / std::string(p.name)));
        // Equal counts of LF and CR LF mean that no line ends with a bare LF.
        EXPECT_EQ(count(file, "\n"), count(file, "\r\n")) << "every line ends with CR LF";
        const bool ends_with_crlf = file.size() >= 2 && file.substr(file.size() - 2) == "\r\n";
        // punctuation.txt is the only default whose last line has no CR LF.
        EXPECT_EQ(ends_with_crlf, p.name != "punctuation.txt");
        const bool placeholders = p.name == "translate.txt" || p.name == "validate_translate.txt";
        EXPECT_EQ(count(file, "{{target_language}}"), placeholders ? 4u : 0u);
        EXPECT_NE(file.find(last_lines.at(p.name)), std::string::npos);
        // No UTF-8 replacement character, which would show that the text was damaged on its way
        // into the build.
        EXPECT_EQ(count(file, "\xEF\xBF\xBD"), 0u);
    }
    // Pins the order of kDefaultPrompts: punctuation first and validate_translate tenth.
    EXPECT_EQ(kDefaultPrompts[0].name, "punctuation.txt");
    EXPECT_EQ(kDefaultPrompts[9].name, "validate_translate.txt");
}

TEST_F(Prompts, LaterStartsRestoreOnlyMissingFiles) {
    ensure_default_prompts();
    std::map<std::string, FileId> before;
    for (const auto& p : kDefaultPrompts)
        before[std::string(p.name)] = id_of(dir() / std::string(p.name));

    // A second run must leave every file with the same inode and mtime, so existing files are
    // neither replaced nor touched.
    ensure_default_prompts();
    for (const auto& [name, id] : before)
        EXPECT_EQ(id_of(dir() / name), id) << name << " was rewritten";

    // prompt_general writes polish.txt. After translate.txt is deleted, the next run restores only
    // that file and keeps the custom polish.txt.
    ASSERT_TRUE(write_prompt_file("prompt_general", "From the service"));
    fs::remove(dir() / "translate.txt");
    ensure_default_prompts();
    EXPECT_EQ(bytes_of(dir() / "polish.txt"), "From the service");
    EXPECT_EQ(bytes_of(dir() / "translate.txt"), *default_prompt("translate.txt"));
}

TEST_F(Prompts, LoadPromptFallsBackToTheDefaultOnlyWhenTheFileCannotBeRead) {
    enum Setup { Missing, InvalidUtf8, Folder, BlankOnly, Custom };
    struct Case {
        const char* name;
        Setup setup;
        std::string returned;
        std::string file_after;  // "" with Folder: the folder stays
    };
    const std::string generic(kGenericInstruction);
    const std::string punct(*default_prompt("punctuation.txt"));
    const std::string polish(*default_prompt("polish.txt"));
    const std::string chat(*default_prompt("polish_chat.txt"));
    const std::string blank = " \r\n\t\xE3\x80\x80\r\n";  // ends with an ideographic space
    // returned is what load_prompt gives, and file_after is what is on disk afterwards. A missing
    // or non-UTF-8 default is rewritten with its built-in text. Names without a default get
    // kGenericInstruction, both returned and written. A folder in the way is left alone. A file of
    // whitespace only returns "", because the ideographic space is trimmed too, and it is not
    // replaced. A custom file loses its outer whitespace, including the leading non-ASCII space,
    // but keeps the inner double space, and stays unchanged on disk.
    const Case cases[] = {
        {"punctuation.txt", Missing, trimmed(punct), punct},
        {"polish.txt", InvalidUtf8, trimmed(polish), polish},
        {"polish_refined.txt", Missing, generic, generic},
        {"polish_translate.txt", InvalidUtf8, generic, generic},
        {"polish_chat.txt", Folder, trimmed(chat), ""},
        {"lang_same.txt", BlankOnly, "", blank},
        {"polish_email.txt", Custom, "custom  text", "\xE2\x80\x83 custom  text \r\n"},
    };
    fs::create_directories(dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir() / c.name;
        switch (c.setup) {
            case Missing:
                break;
            case InvalidUtf8:
                write_text(path, "caf\xE9 \xFF");
                break;
            case Folder:
                fs::create_directory(path);
                break;
            case BlankOnly:
                write_text(path, blank);
                break;
            case Custom:
                write_text(path, c.file_after);
                break;
        }
        EXPECT_EQ(load_prompt(c.name), c.returned);
        if (c.setup == Folder)
            EXPECT_TRUE(fs::is_directory(path));
        else
            EXPECT_EQ(bytes_of(path), c.file_after);
    }
}

// A prompt file larger than the local model's context could ever hold is not read past the
// bound, nor sent on: the built-in text is used and the file is left as it is.
TEST_F(Prompts, AFileLargerThanTheBoundIsRefusedAndLeftInPlace) {
    fs::create_directories(dir());
    // Exactly kPromptFileMaxBytes is still accepted, while one byte more is refused.
    const std::string at_bound(kPromptFileMaxBytes, 'a');
    const std::string over = std::string(kPromptFileMaxBytes, 'b') + "c";
    write_text(dir() / "polish.txt", at_bound);
    write_text(dir() / "punctuation.txt", over);
    write_text(dir() / "polish_refined.txt", over);

    // Exactly two [polish] lines are expected, in call order, and none for the file that sits at
    // the bound.
    LogCapture log;
    EXPECT_EQ(load_prompt("polish.txt"), at_bound);
    EXPECT_EQ(load_prompt("punctuation.txt"), trimmed(*default_prompt("punctuation.txt")));
    EXPECT_EQ(load_preset_prompt("refined"), std::string(kGenericInstruction));
    const std::string why = fmt::format(
        "is larger than {} bytes, more than the model's context holds: the built-in prompt is used",
        kPromptFileMaxBytes);
    EXPECT_EQ(log.matching("[polish]"),
              (std::vector<std::string>{"[polish] Prompt file punctuation.txt " + why,
                                        "[polish] Prompt file polish_refined.txt " + why}));
    // The oversized files are neither truncated nor overwritten with the default.
    for (const char* name : {"punctuation.txt", "polish_refined.txt"})
        EXPECT_EQ(bytes_of(dir() / name), over) << name;
}

TEST_F(Prompts, PresetsNameAFileOnlyWhenTheyAreSafeNames) {
    // Names of up to 64 characters made of letters, digits, '-' and '_' map to polish_<name>.txt
    // with their case kept, and "general" maps to polish.txt. A name of 65 characters, an empty
    // name, path separators, spaces, non-ASCII bytes and an embedded NUL give no file.
    const struct {
        std::string preset;
        std::optional<std::string> file;
    } cases[] = {
        {"general", "polish.txt"},
        {"chat", "polish_chat.txt"},
        {"refined", "polish_refined.txt"},
        {"Chat", "polish_Chat.txt"},
        {"my-preset_2", "polish_my-preset_2.txt"},
        {std::string(64, 'a'), "polish_" + std::string(64, 'a') + ".txt"},
        {std::string(65, 'a'), std::nullopt},
        {"", std::nullopt},
        {"../../../.bashrc", std::nullopt},
        {"a/b", std::nullopt},
        {"a b", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(preset_prompt_file(c.preset), c.file) << c.preset;

    // An unsafe preset returns the generic text without creating anything, not even the prompts
    // folder.
    EXPECT_EQ(load_preset_prompt("../../../.bashrc"), kGenericInstruction);
    EXPECT_FALSE(fs::exists(dir())) << "an unsafe preset touched the disk";
    // A safe preset whose file is missing gets that file created, holding the generic text.
    EXPECT_EQ(load_preset_prompt("refined"), kGenericInstruction);
    EXPECT_EQ(bytes_of(dir() / "polish_refined.txt"), kGenericInstruction);
    // A name that climbs out of the folder still gets the generic text, and nothing is written
    // beside the prompts folder.
    EXPECT_EQ(load_prompt("../models.json"), kGenericInstruction);
    EXPECT_FALSE(fs::exists(home.path() / ".murmelix" / "models.json"));
}

TEST_F(Prompts, WritePromptFileMapsEachKeyToItsFile) {
    const std::pair<const char*, const char*> keys[] = {
        {"prompt_general", "polish.txt"},
        {"prompt_chat", "polish_chat.txt"},
        {"prompt_email", "polish_email.txt"},
        {"prompt_coding", "polish_coding.txt"},
        {"prompt_article", "polish_article.txt"},
        {"prompt_lang_same", "lang_same.txt"},
        {"prompt_translate", "translate.txt"},
        {"prompt_validate_same", "validate_same.txt"},
        {"prompt_validate_translate", "validate_translate.txt"},
        {"prompts_version", ".version"},
    };
    // Before any write there is no .version file, so there is no version.
    EXPECT_EQ(get_prompts_version(), std::nullopt);
    for (const auto& [key, file] : keys) {
        SCOPED_TRACE(key);
        // Leading spaces and a trailing newline show that the content is stored without trimming.
        const std::string content = std::string("  text for ") + key + "\n";
        ASSERT_TRUE(write_prompt_file(key, content));
        EXPECT_EQ(bytes_of(dir() / file), content) << "written whole, untrimmed";
        // Empty content counts as success but leaves the earlier file in place.
        ASSERT_TRUE(write_prompt_file(key, ""));
        EXPECT_EQ(bytes_of(dir() / file), content) << "an empty content changes nothing";
    }
    // The stored value had its surrounding whitespace, but the version is read back trimmed.
    EXPECT_EQ(get_prompts_version(), "text for prompts_version");

    // Keys must match exactly, so a different case, a trailing space, an empty key and a bare file
    // name are all unknown.
    for (const char* key :
         {"prompt_foo", "Prompt_general", "prompt_general ", "", "punctuation.txt"}) {
        auto r = write_prompt_file(key, "x");
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error(), std::string("unknown prompt key: ") + key);
    }
    // The key is checked before the empty-content shortcut, so an unknown key fails even when the
    // content is empty.
    auto empty_unknown = write_prompt_file("prompt_foo", "");
    ASSERT_FALSE(empty_unknown);
    EXPECT_EQ(empty_unknown.error(), "unknown prompt key: prompt_foo");

    // A .version that is not UTF-8 reads as no version.
    write_text(dir() / ".version", "\xFF");
    EXPECT_EQ(get_prompts_version(), std::nullopt) << "not UTF-8";
}

TEST_F(Prompts, AnUnwritableFolderFailsWritesWithTheSystemTextAndReadsStillGetDefaults) {
    // Write errors must end with the system's text in the form " (os error N)".
    const std::regex os_error(R"(.+ \(os error \d+\))");
    make_prompts_folder_unwritable();

    auto r = write_prompt_file("prompt_general", "new text");
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error(), os_error)) << r.error();

    // Its failures are not reported, and the reads below must still fall back to the built-in
    // texts.
    ensure_default_prompts();  // failures ignored
    EXPECT_EQ(load_prompt("validate_same.txt"), trimmed(*default_prompt("validate_same.txt")));
    EXPECT_EQ(load_prompt("polish_refined.txt"), kGenericInstruction);

    // A file where the folder should be: the folder cannot be made.
    TempHome other;
    fs::create_directories(other.path() / ".murmelix");
    write_text(other.path() / ".murmelix" / "prompts", "not a folder");
    auto r2 = write_prompt_file("prompts_version", "1.2");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(std::regex_match(r2.error(), os_error)) << r2.error();
    EXPECT_EQ(load_prompt("punctuation.txt"), trimmed(*default_prompt("punctuation.txt")));
    EXPECT_EQ(get_prompts_version(), std::nullopt);
}

TEST(PromptText, TargetLanguageReplacesEveryPlaceholder) {
    // Every occurrence is replaced in a single pass, and inserted text is not scanned again, so a
    // value that contains the placeholder stays literal.
    EXPECT_EQ(replace_target_language("{{target_language}} and {{target_language}}", "Deutsch"),
              "Deutsch and Deutsch");
    EXPECT_EQ(replace_target_language("into {{target_language}}.", "{{target_language}}"),
              "into {{target_language}}.");
    EXPECT_EQ(replace_target_language("no placeholder", "x"), "no placeholder");
}
