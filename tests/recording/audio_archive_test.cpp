/*
 * Exercises the recording archive under a temporary home folder. audio_dir creates
 * HOME/.murmelix/audio, save_recording encodes samples to Ogg Opus under a millisecond-number
 * name, and read_audio and delete_audio work on names in that folder. Folders come out with mode
 * 0700 and files with 0600, and failures surface as the OS message followed by "(os error N)".
 * Names with any folder part are refused before anything is touched.
 */
#include "recording/audio_archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/paths.h"
#include "test_support.h"

using namespace mx;
namespace fs = std::filesystem;

namespace {

// A 440 Hz tone sampled at 16000 Hz, so 16000 samples make one second.
std::vector<float> sine(std::size_t n, float amplitude = 0.5f) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return s;
}

// Returns only the permission bits; a failed stat counts as a test failure and, with the zeroed
// struct, yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(AudioArchive, FolderIsCreatedPrivateWithMissingParents) {
    test::TempHome home;
    auto dir = audio_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home.path() / ".murmelix" / "audio");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(mode_of(*dir), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".murmelix"), 0700u);
    ASSERT_TRUE(audio_dir());  // an existing folder is fine

    // A home folder that does not exist yet is created too.
    setenv("HOME", (home.path() / "a" / "b").c_str(), 1);
    ASSERT_TRUE(audio_dir());
    EXPECT_TRUE(fs::is_directory(home.path() / "a" / "b" / ".murmelix" / "audio"));
}

TEST(AudioArchive, FolderBlockedByAFileReportsTheOsError) {
    test::TempHome home;
    test::write_text(home.path() / ".murmelix", "not a folder");
    auto dir = audio_dir();
    ASSERT_FALSE(dir);
    // A file where .murmelix should be makes folder creation fail with ENOTDIR, and save_recording
    // returns the same text, so it reaches the folder before writing anything.
    EXPECT_EQ(dir.error(), "Not a directory (os error 20)");
    auto saved = save_recording(sine(320));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

TEST(AudioArchive, SaveWritesAPrivateFileThatReadsBackAsTheEncodedStream) {
    test::TempHome home;
    const auto samples = sine(16000);
    auto name = save_recording(samples);
    ASSERT_TRUE(name) << name.error();
    // The name is a positive number of at least 13 digits, as milliseconds since the epoch are,
    // followed by .opus.
    EXPECT_TRUE(std::regex_match(*name, std::regex("[1-9][0-9]{12,}\\.opus"))) << *name;
    const fs::path file = home.path() / ".murmelix" / "audio" / *name;
    EXPECT_EQ(mode_of(file), 0600u);

    auto bytes = read_audio(*name);
    ASSERT_TRUE(bytes) << bytes.error();
    // The stored bytes equal a fresh encoding of the same samples as 16-bit audio at 16000 Hz, so
    // saving adds nothing around the encoded stream.
    auto expected = encode_ogg_opus(samples_to_i16(samples), 16000);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*bytes, *expected);
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{*name});  // no temp left

    ASSERT_TRUE(delete_audio(*name));
    EXPECT_FALSE(fs::exists(file));
    auto gone = read_audio(*name);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

TEST(AudioArchive, SavesWithinOneMillisecondKeepEveryRecording) {
    test::TempHome home;
    std::set<std::string> names;
    for (int i = 0; i < 30; ++i) {
        // An empty recording is saved too; 30 saves in quick succession must all land under
        // distinct names.
        auto name = save_recording({});
        ASSERT_TRUE(name) << name.error();
        names.insert(*name);
    }
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(entries(home.path() / ".murmelix" / "audio").size(), 30u);

    // The names of the coming 200 ms are taken: the save steps past them and replaces none.
    const fs::path dir = home.path() / ".murmelix" / "audio";
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (std::uint64_t ms = now; ms < now + 200; ++ms)
        test::write_text(dir / (std::to_string(ms) + ".opus"), "taken");
    auto name = save_recording(sine(8000));
    ASSERT_TRUE(name) << name.error();
    // stoull reads the leading digits and stops at ".opus". The new name must lie past every
    // prefilled millisecond, and each prefilled file must still read "taken".
    EXPECT_GE(std::stoull(*name), now + 200);
    for (std::uint64_t ms = now; ms < now + 200; ++ms)
        ASSERT_EQ(test::read_text(dir / (std::to_string(ms) + ".opus")), "taken");
}

TEST(AudioArchive, FailedWriteLeavesNoFile) {
    test::TempHome home;
    ASSERT_TRUE(audio_dir());
    // A file-size limit makes the write itself fail, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ before lowering the limit turns an over-size write into an EFBIG error
    // instead of killing the test process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = save_recording(sine(32000));
    // The limit and the handler are restored before any assertion, since a failing ASSERT returns
    // from the test at once.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    // No partial or temporary file is left behind after the failed write.
    EXPECT_TRUE(entries(home.path() / ".murmelix" / "audio").empty());
}

TEST(AudioArchive, DeleteOfAMissingFileSucceedsAndCreatesTheFolder) {
    test::TempHome home;
    // A missing file counts as already deleted, and the call still creates the folder.
    EXPECT_TRUE(delete_audio("1700000000000.opus"));
    EXPECT_TRUE(fs::is_directory(home.path() / ".murmelix" / "audio"));
}

TEST(AudioArchive, ReadCreatesTheFolderAndReportsAMissingFile) {
    test::TempHome home;
    auto r = read_audio("1700000000000.opus");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(home.path() / ".murmelix" / "audio"));
}

TEST(AudioArchive, OtherDeleteFailuresReportTheOsError) {
    test::TempHome home;
    auto dir = audio_dir();
    ASSERT_TRUE(dir);
    fs::create_directory(*dir / "1.opus");
    auto r = delete_audio("1.opus");
    ASSERT_FALSE(r);
    // Only a missing file is excused; a directory under the name fails with EISDIR.
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST(AudioArchive, NamesWithAFolderPartAreRefusedAndTouchNothing) {
    test::TempHome home;
    auto dir = audio_dir();
    ASSERT_TRUE(dir);
    const fs::path outside = home.path() / ".murmelix" / "victim.opus";
    test::write_text(outside, "keep me");
    test::write_text(*dir / "x", "inside");
    // The empty name, dot names, either slash, an absolute path, a drive prefix and an embedded
    // NUL are all refused. Neither the read nor the delete may change either file.
    const std::vector<std::string> refused = {"",
                                              ".",
                                              "..",
                                              "/",
                                              "\\",
                                              "../victim.opus",
                                              "..\\victim.opus",
                                              outside.string(),
                                              "sub/x",
                                              "C:victim.opus",
                                              std::string("x\0.opus", 7)};
    for (const auto& name : refused) {
        EXPECT_FALSE(is_archive_file_name(name)) << name;
        EXPECT_FALSE(read_audio(name)) << name;
        EXPECT_FALSE(delete_audio(name)) << name;
    }
    EXPECT_EQ(test::read_text(outside), "keep me");
    EXPECT_EQ(test::read_text(*dir / "x"), "inside");
    EXPECT_TRUE(is_archive_file_name("1700000000000.opus"));
    // A name made of dots that is neither "." nor ".." holds no folder part and is accepted.
    EXPECT_TRUE(is_archive_file_name("..opus"));
}
