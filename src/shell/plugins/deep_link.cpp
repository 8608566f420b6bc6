// plugin "deep-link": declares the scheme of the configuration. Nothing in the program acts
// on an incoming link, and no command of it is granted to the pages.
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin deep_link_plugin() { return Plugin{"deep-link", nullptr, answer_unavailable}; }

}  // namespace mx::shell
