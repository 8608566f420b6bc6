// Another program holding the program's database, as a sqlite3 shell in BEGIN IMMEDIATE with a
// write does: a connection of its own with the write lock taken, until it ends the transaction.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "db/database.h"
#include "db/sqlite.h"

namespace mx::test {

// The holding connection, or none after failing the test.
inline std::optional<sqlite::Connection> hold_database() {
    auto path = database_path();
    EXPECT_TRUE(path) << path.error();
    if (!path) return std::nullopt;
    auto other = sqlite::open_database(*path, sqlite::kReadWriteFlags);
    EXPECT_TRUE(other) << other.error();
    if (!other) return std::nullopt;
    const Status held =
        sqlite::execute_batch(*other,
                              "BEGIN IMMEDIATE; INSERT OR REPLACE INTO settings "
                              "(key, value) VALUES ('held_by_another_program', 'x')");
    EXPECT_TRUE(held) << held.error();
    if (!held) return std::nullopt;
    return std::move(*other);
}

}  // namespace mx::test
