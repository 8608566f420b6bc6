/*
 * Checks the SQLite layer's contract: counts of bound values, strict column reads by storage
 * class, and the error texts it passes on. The fixture opens a read-write database in a temporary
 * directory. It seeds table t with one row holding text, an integer and a blob, and one all-NULL
 * row, so every fixture test starts from two rows. Failures come back as strings: SQLite's own
 * message, or the layer's fixed no-rows text.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace mx;
using namespace mx::sqlite;

namespace {

class SqliteLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto c = open_database(dir_.path() / "t.db", kReadWriteFlags);
        ASSERT_TRUE(c) << c.error();
        conn_ = std::move(c).value();
        ASSERT_TRUE(
            execute_batch(conn_,
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, b BLOB);"
                          "INSERT INTO t VALUES (1, 'text', 7, X'00');"
                          "INSERT INTO t VALUES (2, NULL, NULL, NULL);"));
    }
    mx::test::TempDir dir_;
    // Declared after dir_, so the connection is destroyed before the temporary directory.
    Connection conn_;
};

}  // namespace

TEST_F(SqliteLayer, ParameterCountMustMatchBeforeAnythingRuns) {
    // Zero, one and three values against two placeholders; each must be refused.
    for (auto values :
         {std::initializer_list<Value>{}, {std::int64_t{3}}, {std::int64_t{3}, "x", nullptr}}) {
        auto r = execute(conn_, "INSERT INTO t (id, s) VALUES (?1, ?2)", values);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("Wrong number of parameters"), std::string::npos);
    }
    // Still two rows, so none of the refused calls inserted anything; `|| ''` makes the count text
    // for query_text.
    EXPECT_EQ(query_text(conn_, "SELECT count(*) || '' FROM t").value_or("?"), "2");
    EXPECT_EQ(
        execute(conn_, "INSERT INTO t (id, s) VALUES (?1, ?2)", {std::int64_t{3}, ""}).value_or(-1),
        1);
    // The value 1 is the one row changed, and the new row's id is 3.
    EXPECT_EQ(last_insert_rowid(conn_), 3);
    // The empty text is stored as text, not NULL.
    EXPECT_EQ(query_text(conn_, "SELECT typeof(s) FROM t WHERE id = 3").value_or("?"), "text");
}

TEST_F(SqliteLayer, ColumnReadsAreStrictAboutStorageClasses) {
    auto row1 = prepare(conn_, "SELECT s, n, b FROM t WHERE id = 1");
    ASSERT_TRUE(row1 && row1->step().value_or(false));
    EXPECT_EQ(row1->text(0).value_or("?"), "text");
    // A text column is not read as an integer; there is no conversion between storage classes.
    EXPECT_FALSE(row1->int64(0));
    EXPECT_EQ(row1->int64(1).value_or(-1), 7);
    EXPECT_FALSE(row1->text(1)) << "an integer is not text";
    EXPECT_FALSE(row1->opt_text(2)) << "a blob is not text";
    EXPECT_FALSE(row1->text(5)) << "no such column";

    auto row2 = prepare(conn_, "SELECT s, n FROM t WHERE id = 2");
    ASSERT_TRUE(row2 && row2->step().value_or(false));
    EXPECT_FALSE(row2->text(0)) << "NULL is not text";
    EXPECT_FALSE(row2->int64(1));
    // The opt_ readers turn NULL into nullopt instead of an error.
    EXPECT_EQ(row2->opt_text(0).value_or("?"), std::nullopt);
    EXPECT_EQ(row2->opt_int64(1).value_or(-1), std::nullopt);
}

TEST_F(SqliteLayer, ErrorsCarrySqlitesTextAndTheNoRowsText) {
    auto none = query_text(conn_, "SELECT s FROM t WHERE id = 99");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Query returned no rows");
    EXPECT_EQ(prepare(conn_, "SELECT nope FROM t").error(), "no such column: nope");
    EXPECT_EQ(execute(conn_, "INSERT INTO t (id) VALUES (1)").error(),
              "UNIQUE constraint failed: t.id");
    // A statement that is only a comment does not prepare.
    EXPECT_FALSE(prepare(conn_, "  -- only a comment"));
    // A batch stops at its first failing statement; what ran before it stays done.
    EXPECT_FALSE(execute_batch(conn_,
                               "INSERT INTO t (id) VALUES (10); BOGUS; "
                               "INSERT INTO t (id) VALUES (11);"));
    // "10" alone: row 10 stayed inserted and row 11 never ran.
    EXPECT_EQ(query_text(conn_, "SELECT group_concat(id) FROM t WHERE id >= 10").value_or("?"),
              "10");
}

TEST(SqliteOpen, ReadOnlyNeverCreatesAndRefusesWrites) {
    mx::test::TempDir dir;
    auto missing = open_database(dir.path() / "absent.db", kReadOnlyFlags);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unable to open database file");
    // A read-only open leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.db"));

    {
        // Scoped so the read-write connection closes before the read-only open.
        auto rw = open_database(dir.path() / "x.db", kReadWriteFlags);
        ASSERT_TRUE(rw && execute_batch(*rw, "CREATE TABLE a (v TEXT);"));
    }
    auto ro = open_database(dir.path() / "x.db", kReadOnlyFlags);
    ASSERT_TRUE(ro) << ro.error();
    EXPECT_EQ(execute(*ro, "INSERT INTO a VALUES ('x')").error(),
              "attempt to write a readonly database");
}
