// Which copy of the program runs on this data folder: the first to start holds a lock on
// ~/.murmelix/murmelix.lock that names its process, let go however the process ends. A copy
// started beside it (by hand, or by a clicked murmelix: link) runs all the same, but names the
// running one where it would otherwise blame "another program" for its shortcuts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "shell/shortcut_refusal.h"

namespace mx {

struct RunningCopy {
    std::optional<pid_t> pid;  // none while it is still writing its id
};

// Takes the lock for this process, or finds the copy that holds it; called once at start,
// after the data folder exists. A lock that cannot be made (no data folder, a file system
// without locks) finds no other copy.
void claim_running_copy();

// The copy that was already running when this one started; none when this one is the first.
std::optional<RunningCopy> other_running_copy();

// "Murmelix is already running (process 1234)", the process left out when it is not known.
std::string already_running_text(const RunningCopy& copy);

// A refusal of the shortcuts as this copy gives it: with another copy running, a shortcut taken
// is held by that copy (running_copy: "Control+Shift+Space is held by Murmelix, which is
// already running (process 1234)"), not by "another program". Any other refusal is unchanged.
shell::Refusal naming_running_copy(shell::Refusal refusal);

}  // namespace mx
