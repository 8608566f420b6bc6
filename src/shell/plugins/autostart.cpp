// plugin "autostart" (launch at login): an XDG autostart entry that starts the program with
// the launch arguments given at install.
#include <memory>

#include "shell/autostart_service.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin autostart_plugin(std::vector<std::string> launch_args) {
    auto args = std::make_shared<std::vector<std::string>>(std::move(launch_args));
    return Plugin{"autostart", nullptr, [args](PluginCall& call) {
                      if (call.command == "is_enabled")
                          return call.reply->resolve(autostart_enabled());
                      Status st;
                      if (call.command == "enable")
                          st = enable_autostart(*args);
                      else if (call.command == "disable")
                          st = disable_autostart();
                      else
                          return answer_unavailable(call);
                      if (!st) return call.reply->reject(st.error());
                      call.reply->resolve(nullptr);
                  }};
}

}  // namespace mx::shell
