// Install an update and restart, as the About tab does, with a copy of a small program of the
// shell (update_probe_main.cpp) as the installed program: the restarted process runs the file
// that was installed, not the image it was started from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "signing_key.h"
#include "standin_client.h"
#include "test_support.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The inodes the probe reported, one per start.
std::vector<std::string> starts(const ChildProcess& child) {
    std::vector<std::string> out;
    for (const auto& line : child.err_lines())
        if (line.starts_with("[probe] running ")) out.push_back(line.substr(16));
    return out;
}

TEST(UpdateRestart, TheRestartedProgramIsTheInstalledFile) {
    SigningKey key;
    StandIn service;
    TempDir dir;
    const fs::path program = dir.path() / "murmelix";
    fs::copy_file(binary_dir() / "tests" / "shell" / "murmelix_update_probe", program);
    fs::permissions(program, fs::perms(0755));
    const std::string package = read_text(program);
    service.add_file("murmelix-update", package);
    // One newer release, then the stand-in's own feed: the running version, nothing to do.
    service.script("/version.json",
                   json::array({{{"status", 200},
                                 {"body",
                                  {{"version", "1.0.20"},
                                   {"url", service.base_url() + "/files/murmelix-update"},
                                   {"signature", key.sign(package)}}}}}));
    const std::string started_from = std::to_string(inode_of(program));

    ChildProcess child({.executable = program,
                        .env = {"MURMELIX_TEST_UPDATE_FEED=" + service.base_url() + "/version.json",
                                "MURMELIX_TEST_UPDATE_PUBKEY=" + key.pubkey()}});
    ASSERT_TRUE(child.wait_for_line("[probe] restarting", std::chrono::seconds(60))) << child.err();
    ASSERT_TRUE(child.wait_for_line("[probe] up to date", std::chrono::seconds(60))) << child.err();

    const std::string installed = std::to_string(inode_of(program));
    EXPECT_NE(installed, started_from);
    EXPECT_EQ(starts(child), (std::vector<std::string>{started_from, installed})) << child.err();
    // The same process, now running the file at the program's path (not a deleted image).
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec), program);
    EXPECT_EQ(read_text(program), package);
    EXPECT_TRUE(fs::exists(dir.path() / "murmelix.old"));
    EXPECT_EQ(service.requests("/files/murmelix-update").size(), 1u);
}

}  // namespace
}  // namespace mx::test
