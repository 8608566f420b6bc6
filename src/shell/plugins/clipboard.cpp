// plugin "clipboard-manager": the service comes with the shell services; until then every allowed
// command answers that it is not available.
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin clipboard_plugin() { return Plugin{"clipboard-manager", nullptr, answer_unavailable}; }

}  // namespace mx::shell
