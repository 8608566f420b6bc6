// plugin "global-shortcut": the service starts with no shortcuts; the program registers its
// two through shell/x11_shortcuts.h. The pages' register/unregister are allowed by the table
// but no page uses them, and shortcuts of a page would outlive it: they answer so.
#include "shell/plugins/plugins.h"

namespace mx::shell {

Plugin global_shortcut_plugin() {
    return Plugin{"global-shortcut", nullptr, [](PluginCall& call) {
                      call.reply->reject("plugin:global-shortcut|" + call.command +
                                         ": shortcuts are registered by the program's own "
                                         "commands (update_hotkey, update_paste_hotkey)");
                  }};
}

}  // namespace mx::shell
