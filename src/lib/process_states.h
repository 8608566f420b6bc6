// The process-wide states registered at start, in order: Database, RecordingState,
// PolishState. (HotkeyState comes later, from the setup hook.)
#pragma once

namespace mx {

// Opens ~/.murmelix/murmelix.db; a failure ends the process with the store's message.
void open_database_state();

// Registers the states with the shell (the database opened above first).
void register_states();

}  // namespace mx
