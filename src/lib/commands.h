// The program's command handler: page calls whose names do not begin with "plugin:".
// Runs on the shell's command thread, one call at a time.
#pragma once

#include "shell/command.h"

namespace mx {

// False (nothing answered) for a name that is not one of the program's commands.
bool command_dispatch(shell::CommandCall& call);

// {"message": text}: how a command's error reaches the page.
ordered_json error_to_json(const std::string& message);

}  // namespace mx
