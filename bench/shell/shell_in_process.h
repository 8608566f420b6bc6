// The real shell in the benchmark's process with the test pages (tests/shell's harness), once
// both pages answer. The harness gives the start the unit tests' short waits and goes on
// without them; on a machine loaded far beyond its cores a page's first web process takes a
// minute now and then, so a benchmark waits as long as the tests wait for a server and says
// which page did not come.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "bench_report.h"
#include "harness.h"
#include "main_loop.h"
#include "shell/app.h"
#include "test_support.h"

namespace mx::bench {

inline void start_shell_with_test_pages() {
    using mx::test::kServerStartLimit;
    mx::test::start_test_app();
    if (!mx::test::pump_until([] { return mx::shell::setup_done(); }, kServerStartLimit))
        throw std::runtime_error("the shell's setup did not finish within " +
                                 waited(kServerStartLimit));
    for (const char* label : {"settings", "recorder"}) {
        const bool up = mx::test::pump_until(
            [&] {
                return mx::test::page_js(label, "return typeof window.t === 'object';",
                                         mx::test::kPollJs) == "true";
            },
            kServerStartLimit);
        if (!up)
            throw std::runtime_error(
                fmt::format("the {} test page did not load its bridge within {}", label,
                            waited(kServerStartLimit)));
    }
}

}  // namespace mx::bench
