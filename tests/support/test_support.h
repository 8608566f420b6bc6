// Shared helpers for the C++ tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mx::test {

namespace fs = std::filesystem;

// How long a test waits for a server it starts (the stand-in, an X server, a bus, a desktop's
// programs) to come up: as long as scripts/testenv waits for its own, since a start on a machine
// loaded far beyond its cores takes that long now and then.
inline constexpr std::chrono::seconds kServerStartLimit{120};
// How long a test waits for a window or a focus to come: on such a machine a window manager and
// GTK may take many seconds too.
inline constexpr std::chrono::seconds kWindowWaitLimit{60};

fs::path source_dir();  // the repository
fs::path binary_dir();  // the CMake build folder

// A new empty HOME for the lifetime of the object (restored and removed afterwards).
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::string old_;
    bool had_old_ = false;
};

// A fresh temporary folder removed at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output
};

// Runs argv (no shell) and collects standard output; standard error is inherited.
CommandResult run_command(const std::vector<std::string>& argv);

// The WebKit web processes (of a program's pages) whose parent is `parent`, oldest first.
std::vector<pid_t> web_processes_of(pid_t parent);

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& s);

}  // namespace mx::test
