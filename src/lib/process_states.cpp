/*
 * Keeps the database opened at start and hands it, with fresh recording and polish states, to the
 * shell's registry; open_database_state has to run before register_states.
 */
#include "lib/process_states.h"

#include <memory>

#include "asr/recording_state.h"
#include "db/database.h"
#include "polish/llm.h"
#include "shell/state_registry.h"

namespace mx {
namespace {
std::shared_ptr<Database> g_database;
}  // namespace

void open_database_state() { g_database = std::shared_ptr<Database>(init_database()); }

void register_states() {
    shell::manage(g_database);
    shell::manage(std::make_shared<RecordingState>());
    shell::manage(std::make_shared<PolishState>());
}

}  // namespace mx
