// The program's command handler: page calls whose names do not begin with "plugin:".
// Runs on the shell's command thread, one call at a time.
#pragma once

#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "shell/command.h"

namespace mx {

// Answers the call (at once, or from a task of its own for download_model) and returns true
// for one of the program's commands; false, having answered nothing, for any other name.
bool command_dispatch(shell::CommandCall& call);

// The names command_dispatch knows, in table order.
std::vector<std::string_view> command_names();

}  // namespace mx
