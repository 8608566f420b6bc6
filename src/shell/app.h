// Our web-view shell: plugins, the command handler and the setup hook are put together on
// a builder; run() creates the windows of the application context (hidden, in order), calls
// the setup hook and runs the GTK event loop.
#pragma once

#include <functional>
#include <vector>

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/command.h"

namespace mx::shell {

// Runs on the main thread once both windows exist; an error ends the process.
using SetupHook = std::function<Status()>;

class AppBuilder {
  public:
    AppBuilder();
    AppBuilder& plugin(Plugin p);
    // `lane` names the lane of each call (kDefaultLane for all when not given).
    AppBuilder& invoke_handler(CommandDispatcher dispatcher, CommandLane lane = {});
    AppBuilder& setup(SetupHook hook);

    // Takes the context and schedules the windows and the setup hook for the loop's first
    // turn; does not run the loop. Main thread only.
    Status start(AppContext context);
    // start(), then the event loop until the process ends.
    Status run(AppContext context);

  private:
    std::vector<Plugin> plugins_;
    CommandDispatcher dispatcher_;
    CommandLane lane_;
    SetupHook setup_;
};

// True once the windows exist and the setup hook has returned.
bool setup_done();

}  // namespace mx::shell
