/*
 * Runs the accessibility probe on this process and turns the main loop while it runs, so that this
 * process can answer the probe over the bus.
 */
#include "accessibility_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "main_loop.h"
#include "test_support.h"

namespace mx::test {

using namespace std::chrono_literals;

json accessibility_tree() {
    ChildProcess probe(
        {binary_dir() / "tests" / "shell" / "murmelix_atspi_probe", {std::to_string(::getpid())}});
    if (!pump_until([&] { return !probe.running(); }, 60s)) return nullptr;
    // The tree is on the first standard-error line starting with "tree ". Bad JSON parses to a
    // discarded value instead of throwing, and that value fails is_object.
    for (const std::string& line : probe.err_lines())
        if (line.rfind("tree ", 0) == 0) return json::parse(line.substr(5), nullptr, false);
    return nullptr;
}

json accessibility_tree_when(const std::function<bool(const json&)>& holds, const char* what) {
    json t;
    const bool ok =
        pump_until([&] { return (t = accessibility_tree()).is_object() && holds(t); }, 60s);
    EXPECT_TRUE(ok) << what << "; last seen: " << t.dump();
    return t;
}

}  // namespace mx::test
