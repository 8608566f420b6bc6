// The program with failures the start-up tests can force, for those tests.
// Switches (this binary only):
//   MURMELIX_TEST_FAIL_CONTEXT=1   building the application context fails
//   MURMELIX_TEST_FAIL_SETUP=text  the setup hook fails with `text`
//   MURMELIX_TEST_FAIL_THREAD=1    the context thread cannot be started (EAGAIN)
// Prints "ready" on standard output once the setup hook has run and both pages have loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "lib/run.h"
#include "lib/setup.h"
#include "shell/gtk_windows.h"

namespace {

bool page_loaded(const char* label) {
    WebKitWebView* v = mx::shell::web_view_for(label);
    return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_uri(v);
}

gboolean report_ready(gpointer) {
    if (!mx::shell::setup_done() || !page_loaded("settings") || !page_loaded("recorder"))
        return G_SOURCE_CONTINUE;
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    mx::RunOptions o = mx::default_run_options();
    if (std::getenv("MURMELIX_TEST_FAIL_CONTEXT"))
        o.build_context = [](mx::shell::EmbeddedAssets) -> mx::shell::AppContext {
            throw std::runtime_error("invalid version in the configuration");
        };
    if (std::getenv("MURMELIX_TEST_FAIL_THREAD"))
        o.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
            return EAGAIN;
        };
    if (const char* text = std::getenv("MURMELIX_TEST_FAIL_SETUP"))
        o.setup = [msg = std::string(text)]() -> mx::Status { return mx::err(msg); };
    o.run_loop = false;
    mx::run_with(std::move(o));
    g_timeout_add(5, report_ready, nullptr);
    gtk_main();
    return 0;
}
