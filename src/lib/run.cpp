/*
 * Starts the program and ends it on any start-up failure. run_with adds the plugins, opens the
 * database, claims the running copy, registers the process-wide states, and wires the command
 * handler and the setup hook. It then builds the application context on a thread of its own and
 * runs or only starts the loop. Every failure goes through end_start_up, which logs it, shows a
 * dialog when there is a display, and quits.
 */
#include "lib/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/unicode.h"
#include "db/database.h"
#include "lib/commands.h"
#include "lib/process_states.h"
#include "lib/running_copy.h"
#include "lib/setup.h"
#include "shell/plugins/plugins.h"
#include "shell/quit.h"

namespace mx {

namespace {
// 8 * 1024 * 1024 = 8388608 bytes, the "8MiB" named in the thread failure message.
constexpr size_t kContextStack = 8 * 1024 * 1024;

// Started from a menu or at login, nobody reads standard error: with a display, the message is
// also shown in a plain dialog, and the process ends (with `code`) once it is dismissed.
[[noreturn]] void end_start_up(std::string_view message, int code = 1) {
    log_line(message);
    if (gdk_display_get_default()) {
        // The text goes in through "%s", so a '%' in the message is not read as a format.
        const std::string text = sanitize_utf8(message);
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Murmelix");
        gtk_window_set_role(GTK_WINDOW(dialog), "start-up-failure");
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        // gtk_dialog_run turns its own loop until the dialog is closed; the quit comes only after
        // that.
        gtk_dialog_run(GTK_DIALOG(dialog));
    }
    quit_process(code);
}

// The start-up failure handler always ends with code 1.
void database_failure(std::string_view message) { end_start_up(message); }

// Lives on build_context_on_thread's stack; the thread fills `result`, which is read only after
// the join.
struct ContextJob {
    const RunOptions* options;
    std::optional<shell::AppContext> result;
};

void* context_thread_main(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    // A failed build ends the thread without a context; nothing escapes the thread.
    try {
        job->result.emplace(
            context_builder_thread(job->options->assets, job->options->build_context));
    } catch (...) {
        job->result.reset();
    }
    return nullptr;
}
}  // namespace

shell::AppContext context_builder_thread(
    shell::EmbeddedAssets assets,
    const std::function<shell::AppContext(shell::EmbeddedAssets)>& build) {
    return build(assets);
}

shell::AppContext build_context_on_thread(const RunOptions& options) {
    ContextJob job{&options, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t t;
    // The test seam takes pthread_create's place when set; rc is the error number, 0 on success.
    int rc = options.create_thread ? options.create_thread(&t, &attr, context_thread_main, &job)
                                   : pthread_create(&t, &attr, context_thread_main, &job);
    // The attributes have been applied by now, so destroying them does not touch the running
    // thread.
    pthread_attr_destroy(&attr);
    if (rc != 0) end_start_up("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_setname_np(t, "app-context");
    // The join has to come before `job` is read, since the thread writes into it.
    pthread_join(t, nullptr);
    if (!job.result)
        end_start_up("the generated application context failed during its creation", 101);
    return std::move(*job.result);
}

RunOptions default_run_options() {
    RunOptions o;
    o.assets = shell::kProductAssets;
    o.build_context = shell::build_app_context;
    o.dispatcher = command_dispatch;
    o.command_lane = command_lane;
    o.setup = setup;
    return o;
}

namespace {
std::vector<std::string>& args_storage() {
    // Never destroyed, so program_args stays usable while the process exits.
    static auto* a = new std::vector<std::string>;
    return *a;
}
}  // namespace

void set_program_args(int argc, char** argv) {
    // Drops the program name; with argc 0 the list is empty.
    args_storage().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::vector<std::string>& program_args() { return args_storage(); }

bool started_at_login() {
    for (const auto& a : program_args())
        if (a == "--autostart") return true;
    return false;
}

void run() {
    shell::quit_program_on_terminate();
    run_with(default_run_options());
}

void run_with(RunOptions options) {
    shell::AppBuilder builder;
    builder.plugin(shell::deep_link_plugin());
    builder.plugin(shell::clipboard_plugin());
    builder.plugin(shell::global_shortcut_plugin());
    builder.plugin(shell::opener_plugin({.open_links = true}));
    builder.plugin(shell::updater_plugin());
    builder.plugin(shell::process_plugin());
    builder.plugin(shell::autostart_plugin({"--autostart"}));
    builder.plugin(shell::dialog_plugin());

    // Set before the database opens, so a failure to open it also reaches the dialog.
    set_start_up_failure(database_failure);
    open_database_state();
    claim_running_copy();
    register_states();

    builder.invoke_handler(options.dispatcher, options.command_lane);
    builder.setup([setup = std::move(options.setup)]() -> Status {
        Status st = setup ? setup() : Status{};
        // A failing setup never returns: the process ends here with the setup's message.
        if (!st) end_start_up("error while setting up the application: " + st.error());
        return st;
    });

    shell::AppContext context = build_context_on_thread(options);
    // With run_loop false only start runs, and the caller turns the loop itself.
    Status st =
        options.run_loop ? builder.run(std::move(context)) : builder.start(std::move(context));
    if (!st)
        end_start_up("error while running the application: Error { message: " +
                     dump_json(json(st.error())) + " }");
}

}  // namespace mx
