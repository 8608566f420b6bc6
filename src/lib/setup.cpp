#include "lib/setup.h"

namespace mx {

// The start-up work on the windows, shortcuts and tray comes with the shell services.
Status setup() { return {}; }

}  // namespace mx
