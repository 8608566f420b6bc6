// Cloud parameters for tests whose calls are tried again: the settings' token and address, with
// a short pause between attempts instead of the real half second.
#pragma once

#include "cloud/cloud.h"

namespace mx::test {

inline CloudParams quick_retries() {
    CloudParams p;
    p.retry_pause_ms = 10;
    return p;
}

}  // namespace mx::test
