// Shorter request time-outs for tests that exercise the time-out path. Not used by the program.
#pragma once

namespace mx::cloud_testing {

struct Timeouts {
    long dictate_ms = 30000;
    long polish_ms = 15000;
    long validate_ms = 10000;
};

void set_timeouts(const Timeouts& t);
void reset_timeouts();

}  // namespace mx::cloud_testing
