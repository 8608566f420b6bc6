/*
 * Registers the shared states that the shell manages, each only when its build flag is set; polish
 * also needs its header to be present. open_database_state must run before register_states, or an
 * empty database pointer is handed to shell::manage.
 */
#include "lib/states.h"

#include <memory>

#include "shell/states.h"

#ifdef MURMELIX_HAVE_DB
#include "db/database.h"
#endif
#ifdef MURMELIX_HAVE_ASR
#include "asr/recording_state.h"
#endif
#if defined(MURMELIX_HAVE_POLISH) && __has_include("polish/polish_state.h")
#include "polish/polish_state.h"
#define MURMELIX_REGISTER_POLISH 1
#endif

namespace mx {
namespace {
#ifdef MURMELIX_HAVE_DB
std::shared_ptr<Database> g_database;
#endif
}  // namespace

void open_database_state() {
#ifdef MURMELIX_HAVE_DB
    g_database = std::shared_ptr<Database>(init_database());
#endif
}

void register_states() {
#ifdef MURMELIX_HAVE_DB
    shell::manage(g_database);
#endif
#ifdef MURMELIX_HAVE_ASR
    shell::manage(std::make_shared<RecordingState>());
#endif
#ifdef MURMELIX_REGISTER_POLISH
    shell::manage(std::make_shared<PolishState>());
#endif
}

}  // namespace mx
