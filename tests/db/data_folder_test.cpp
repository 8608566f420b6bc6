#include "db/data_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_test_util.h"

using namespace mx;
using namespace mx::test;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

fs::path put(const fs::path& p, unsigned mode) {
    fs::create_directories(p.parent_path());
    write_text(p, "private " + p.filename().string());
    ::chmod(p.c_str(), mode);
    return p;
}

void set_mtime(const fs::path& p, FileTime t) {
    fs::last_write_time(p,
                        fs::file_time_type::clock::now() + (t - std::chrono::system_clock::now()));
}

}  // namespace

// A data folder made by hand or restored from a backup with open modes: a start makes it and
// everything private in it owner-only, before the database is open.
TEST(DataFolder, StartMakesAnOpenFolderPrivate) {
    NoXdgDataHome no_xdg;
    TempHome home;
    const fs::path dir = data_folder();
    fs::create_directories(dir / "prompts");
    fs::create_directories(dir / "models" / "whisper");
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "prompts").c_str(), 0755);
    {
        auto first = start_database();  // a database, then its files opened up by hand
        exec_sql("INSERT INTO history (raw_text) VALUES ('dictated words')");
    }
    const std::vector<fs::path> secret = {
        put(dir / "murmelix.db-wal", 0644),
        put(dir / "murmelix.db-shm", 0666),
        put(dir / "models.json", 0644),
        put(dir / "models.json.bak", 0644),
        put(dir / "prompts" / "polish.txt", 0644),
        put(dir / "prompts" / ".version", 0640),
        put(home.path() / ".local/share/murmelix/token.key", 0644),
    };
    ::chmod(db_file().c_str(), 0644);
    const fs::path key_folder = home.path() / ".local/share/murmelix";
    ::chmod(key_folder.c_str(), 0755);  // as WebKit makes it
    const fs::path model = put(dir / "models" / "whisper" / "model.bin", 0644);
    const fs::path link = dir / "models.json.link";
    fs::create_symlink(model, link);

    LogCapture log;
    auto db = start_database();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "prompts"), 0700u);
    EXPECT_EQ(mode_of(key_folder), 0700u);
    EXPECT_EQ(mode_of(db_file()), 0600u);
    for (const auto& p : secret) EXPECT_EQ(mode_of(p), 0600u) << p;
    EXPECT_EQ(mode_of(model), 0644u)
        << "model files hold nothing of the user's, and a link's target is never changed";
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

TEST(DataFolder, NewDatabaseAndItsCompanionFilesAreOwnerOnly) {
    NoXdgDataHome no_xdg;
    TempHome home;
    auto db = start_database();
    exec_sql("INSERT INTO history (raw_text) VALUES ('dictated words')");
    for (const char* name : {"murmelix.db", "murmelix.db-wal", "murmelix.db-shm"})
        EXPECT_EQ(mode_of(data_folder() / name), 0600u) << name;
}

// What writes cut short leave behind (the names their writers give), against look-alikes.
TEST(DataFolder, LeftoversOfInterruptedWritesAreRemoved) {
    TempHome home;
    const fs::path dir = data_folder();
    const fs::path audio = dir / "audio";
    const FileTime start = std::chrono::system_clock::now();
    const FileTime earlier = start - std::chrono::minutes(5);
    const std::vector<fs::path> leftovers = {
        put(dir / "models.json.tmp-0123456789abcdef", 0644),
        put(dir / "prompts" / "polish.txt.tmp-fedcba9876543210", 0644),
        put(audio / ".recording-Qx81zT", 0600),
    };
    const std::vector<fs::path> kept = {
        put(dir / "models.json", 0600),
        put(dir / "notes.tmp-1234", 0600),  // not a write's temporary name
        put(dir / "prompts" / "polish.txt.tmp-0123456789ABCDEF", 0600),
        put(dir / "models" / "m" / "model.bin.tmp-0123456789abcdef", 0600),  // not ours to sweep
        put(audio / "1700000000000.opus", 0644),
    };
    for (const auto& p : leftovers) set_mtime(p, earlier);
    for (const auto& p : kept) set_mtime(p, earlier);
    // Written since the start: a write that is still going on.
    const fs::path live_write = put(dir / "models.json.tmp-00000000000000aa", 0600);
    set_mtime(live_write, start + std::chrono::seconds(1));
    // A recording being written, by an older process too, holds its lock whenever it began.
    const fs::path live_recording = put(audio / ".recording-Live01", 0600);
    set_mtime(live_recording, earlier);
    const int writer = ::open(live_recording.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    remove_interrupted_writes(dir, start);
    tidy_audio_folder(audio);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(live_write));
    EXPECT_TRUE(fs::exists(live_recording));
    EXPECT_EQ(mode_of(audio / "1700000000000.opus"), 0600u);
    EXPECT_EQ(mode_of(audio), 0700u);

    // Once the writer is gone without finishing (a kill drops its lock), it is a leftover.
    ::close(writer);
    tidy_audio_folder(audio);
    EXPECT_FALSE(fs::exists(live_recording));
    EXPECT_TRUE(fs::exists(audio / "1700000000000.opus"));
}
