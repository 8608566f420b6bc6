// The shell's plugins, installed by run() in this order: deep link, clipboard, global
// shortcut, opener, updater, process, launch at login, dialogs. Each lives in its own file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.h"

namespace mx::shell {

Plugin deep_link_plugin();
Plugin clipboard_plugin();
// Starts with no shortcuts and no handler; shortcuts are registered later by the program.
Plugin global_shortcut_plugin();
struct OpenerOptions {
    // Links opened in a new window, or clicked with Ctrl or Shift, go to the desktop's
    // default handler (http, https, mailto, tel).
    bool open_links = true;
};
Plugin opener_plugin(OpenerOptions options);
Plugin updater_plugin();
Plugin process_plugin();

// The program's own file, resolved once, when the first of these two plugins is made at start:
// after an update is installed over it, /proc/self/exe names the old, deleted image. Empty when
// it cannot be read.
const std::filesystem::path& program_file();
// `launch_args`: the arguments the login registration starts the program with.
Plugin autostart_plugin(std::vector<std::string> launch_args);
Plugin dialog_plugin();

}  // namespace mx::shell
