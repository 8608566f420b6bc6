// plugin "process": exit for the pages; restart comes with the shell services.
#include "common/log.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin process_plugin() {
    return Plugin{"process", nullptr, [](PluginCall& call) {
                      if (call.command == "exit") {
                          int code = 0;
                          if (call.args.is_object() && call.args.contains("code") &&
                              call.args["code"].is_number_integer())
                              code = call.args["code"].get<int>();
                          quit_process(code);
                      }
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
