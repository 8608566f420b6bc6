// The two global shortcuts: the dictation shortcut toggles HotkeyState and emits
// hotkey:start / hotkey:stop, the paste shortcut emits paste:last from a short thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"

namespace mx {

// Registered by the setup hook; `recording` is what the shortcut last asked for.
struct HotkeyState {
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kDefaultDictateHotkey = "CmdOrCtrl+Shift+Space";
inline constexpr const char* kDefaultPasteHotkey = "Control+Shift+L";

// Parses both texts first ("Invalid dictate hotkey: {}" / "Invalid paste hotkey: {}"), then
// replaces every registered shortcut with the enabled ones. Empty after trimming: disabled.
// Safe from any thread (the grabs are made on the main thread).
Status register_hotkeys(const std::string& dictate, const std::string& paste);

// Register `new_hotkey` with the stored paste shortcut (and the other way round). Neither
// stores its argument: the page has stored it with set_setting before.
Status update_hotkey(const std::string& new_hotkey);
Status update_paste_hotkey(const std::string& new_paste_hotkey);

// The body of reset_hotkey_state: a plain store of false.
void reset_hotkey_state(HotkeyState& state);

}  // namespace mx
