// The program's start-up: plugins, the database, the process-wide states, the command
// handler, the setup hook, the compiled context (built on its own 8 MiB thread), the loop.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/app_context.h"

namespace mx {

struct RunOptions {
    shell::EmbeddedAssets assets;
    // Seams: tests force a failing context build or add commands of their own.
    std::function<shell::AppContext(shell::EmbeddedAssets)> build_context;
    // Starts the context thread (pthread_create's form; the error number on failure).
    std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> create_thread;
    shell::CommandDispatcher dispatcher;
    shell::CommandLane command_lane;
    shell::SetupHook setup;
    bool run_loop = true;  // false: start only; the caller turns the loop itself
};

// The options run() uses: the product pages, build_app_context, command_dispatch with
// command_lane, setup.
RunOptions default_run_options();

// The command line the program was started with (without the program name).
void set_program_args(int argc, char** argv);
const std::vector<std::string>& program_args();
// "--autostart" given as a whole, exact argument.
bool started_at_login();

// Returns only when the event loop ends; start-up failures end the process with their message.
void run();
void run_with(RunOptions options);

// The body of the context thread: builds the application context from the page assets.
shell::AppContext context_builder_thread(
    shell::EmbeddedAssets assets,
    const std::function<shell::AppContext(shell::EmbeddedAssets)>& build);

// Runs context_builder_thread on a thread with an 8 MiB stack and waits for it; a build that
// fails ends the process with exit code 101.
shell::AppContext build_context_on_thread(const RunOptions& options);

}  // namespace mx
