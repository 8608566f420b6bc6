// plugin "dialog": the service comes with the shell services; until then every allowed
// command answers that it is not available.
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin dialog_plugin() { return Plugin{"dialog", nullptr, answer_unavailable}; }

}  // namespace mx::shell
