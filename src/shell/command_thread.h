// The one thread on which the program's own commands run, one at a time, in arrival order,
// so that long commands never stall the windows, the shortcuts or the clipboard.
#pragma once

#include <functional>

namespace mx::shell {

// Queues `job` behind every command queued before it. Starts the thread on first use.
void post_command(std::function<void()> job);

}  // namespace mx::shell
