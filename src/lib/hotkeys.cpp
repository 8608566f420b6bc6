#include "lib/hotkeys.h"

namespace mx {

Status register_hotkeys(const std::string&, const std::string&) { return {}; }
Status update_hotkey(const std::string&) { return {}; }
Status update_paste_hotkey(const std::string&) { return {}; }
void reset_hotkey_state(HotkeyState& state) { state.recording->store(false); }

}  // namespace mx
