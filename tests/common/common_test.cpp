/*
 * Tests the shared utilities. These are Guarded's poisoning when an exception leaves a locked
 * scope, Result propagation through MX_TRY_ASSIGN, OS error texts, private data-directory
 * creation, atomic file replacement, bare-file-name checks, JSON dumping of invalid UTF-8, and the
 * Unicode trim, case and escape helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "common/guarded.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "test_support.h"

using namespace mx;

// An exception leaving with() poisons the guard, so every later lock() and with() returns an error
// instead of the value.
TEST(Guarded, ExceptionInsideScopePoisonsEveryLaterLock) {
    Guarded<int> g(1);
    ASSERT_TRUE(g.with([](int& v) { v = 2; }));
    EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    auto l = g.lock();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(g.with([](int& v) { return v; }));
}

TEST(Guarded, ExceptionThrownWhileAlreadyUnwindingElsewhereDoesNotPoison) {
    // Poisoning needs an exception to leave the guard's own locked scope. Here the exception is
    // thrown outside it, and the lock in the destructor is released normally.
    Guarded<int> g(0);
    try {
        struct Probe {
            Guarded<int>* g;
            ~Probe() {
                // Taken and released during unwinding: no exception leaves this scope.
                auto l = g->lock();
                if (l) **l = 7;
            }
        } probe{&g};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    auto l = g.lock();
    ASSERT_TRUE(l);
    EXPECT_EQ(**l, 7);
}

TEST(Result, TryMacrosPropagate) {
    auto inner = [](bool fail) -> Result<int> {
        if (fail) return err("inner failed");
        return 5;
    };
    auto outer = [&](bool fail) -> Result<std::string> {
        // On failure the macro returns the inner error from outer unchanged, even though the two
        // Result types differ.
        MX_TRY_ASSIGN(int v, inner(fail));
        return std::to_string(v * 2);
    };
    EXPECT_EQ(outer(false).value(), "10");
    EXPECT_EQ(outer(true).error(), "inner failed");
}

TEST(OsError, TextHasNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Paths, DataDirIsCreatedPrivate) {
    test::TempHome home;
    auto dir = ensure_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir.value(), home.path() / ".murmelix");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The directory is created with mode 0700, and calling again on an existing directory
    // succeeds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_data_dir());  // second call is fine
}

TEST(Paths, DataDirFailsWhenHomeIsAFile) {
    test::TempDir tmp;
    test::write_text(tmp.path() / "f", "x");
    // HOME points at a regular file, so the directory beneath it cannot be created.
    setenv("HOME", (tmp.path() / "f").c_str(), 1);
    auto dir = ensure_data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "could not create ~/.murmelix directory");
}

TEST(Paths, AtomicWriteReplacesWholeFileWithMode) {
    test::TempDir tmp;
    auto p = tmp.path() / "a.txt";
    ASSERT_TRUE(write_file_atomic(p, "first", 0600));
    ASSERT_TRUE(write_file_atomic(p, "second", 0600));
    EXPECT_EQ(read_file(p).value(), "second");
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only one entry remains in the directory, so no temporary file is left behind after the
    // replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    auto bad = write_file_atomic(tmp.path() / "missing" / "x", "y");
    ASSERT_FALSE(bad);
    // A missing parent directory yields the OS error text.
    EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");
}

TEST(Paths, BareFileNames) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"1700000000000.opus", true},
                 {"", false},
                 {".", false},
                 {"..", false},
                 {"../x", false},
                 {"a/b", false},
                 {"a\\b", false},
                 {"..opus", true}};
    // Empty names, dot entries and names containing either slash are refused. A name that merely
    // starts with two dots is allowed.
    for (const auto& c : cases) EXPECT_EQ(is_bare_file_name(c.name), c.ok) << c.name;
}

TEST(Json, DumpReplacesInvalidUtf8) {
    json j = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(dump_json(j),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

#include "common/unicode.h"

TEST(Unicode, TrimAndCase) {
    EXPECT_EQ(trim_unicode("  a b\n"), "a b");
    EXPECT_EQ(trim_unicode("\xE3\x80\x80x\xE2\x80\x83"), "x");  // ideographic and em space
    EXPECT_EQ(trim_unicode(" \t"), "");
    EXPECT_EQ(to_upper_unicode("pa\xC3\x9F"), "PASS");  // paß
    EXPECT_EQ(to_lower_unicode("\xC3\x84RGER"), "\xC3\xA4rger");
    EXPECT_EQ(escape_control("a\nb\x01"), "a\\nb\\u{1}");
}
