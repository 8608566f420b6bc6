// plugin "autostart" (launch at login): the registration comes with the shell services;
// until then every allowed command answers that it is not available.
#include <memory>

#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin autostart_plugin(std::vector<std::string> launch_args) {
    auto args = std::make_shared<std::vector<std::string>>(std::move(launch_args));
    return Plugin{"autostart", nullptr, [args](PluginCall& call) { answer_unavailable(call); }};
}

}  // namespace mx::shell
