// Helpers for the database tests: a started database in a fresh HOME, raw SQL on the
// file beside it, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "log_capture.h"
#include "test_support.h"

namespace mx::test {

fs::path data_folder();   // $HOME/.murmelix
fs::path db_file();       // $HOME/.murmelix/murmelix.db
fs::path audio_folder();  // $HOME/.murmelix/audio

// try_init_database(), failing the test on an error.
std::unique_ptr<Database> start_database();

// A second read-write connection to the database file for raw SQL.
sqlite::Connection raw_connection();
void exec_sql(const std::string& sql);
std::string query_text(const std::string& sql);
long long query_int(const std::string& sql);

// Writes a recording-like file into the audio folder; returns its path.
fs::path put_audio(const std::string& name, const std::string& bytes = "OggS recording");

// Collects log lines while alive.

// Unsets XDG_DATA_HOME while alive, so the token key goes below the fresh HOME and a
// developer's own key is never touched.
class NoXdgDataHome {
  public:
    NoXdgDataHome();
    ~NoXdgDataHome();

  private:
    std::optional<std::string> old_;
};

// A started database in a fresh HOME.
class StoreTest : public ::testing::Test {
  protected:
    NoXdgDataHome no_xdg_;
    TempHome home_;
    std::unique_ptr<Database> db_ = start_database();
};

}  // namespace mx::test
