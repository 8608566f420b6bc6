// plugin "global-shortcut": the service comes with the shell services; until then every allowed
// command answers that it is not available.
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin global_shortcut_plugin() { return Plugin{"global-shortcut", nullptr, answer_unavailable}; }

}  // namespace mx::shell
