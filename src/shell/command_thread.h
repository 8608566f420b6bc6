// The threads on which the program's own commands run, never the GTK main thread. Each lane
// is one thread that runs its jobs one at a time in arrival order; lanes run side by side, so
// a long command holds up only the calls of its own lane.
#pragma once

#include <functional>
#include <string_view>

namespace mx::shell {

// Queues `job` behind every job queued before it in `lane`. A lane's thread starts on its
// first job and lives until the process ends.
void post_command(std::string_view lane, std::function<void()> job);

}  // namespace mx::shell
