// The setup hook: runs on the main thread once both windows exist.
#pragma once

#include "common/result.h"

namespace mx {

Status setup();

}  // namespace mx
