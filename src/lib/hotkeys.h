// The two global shortcuts: the dictation shortcut toggles HotkeyState and emits
// hotkey:start / hotkey:stop, the paste shortcut emits paste:last from a short thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/shortcut_refusal.h"

namespace mx {

// Registered by the setup hook; `recording` is what the shortcut last asked for.
struct HotkeyState {
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kDefaultDictateHotkey = "CmdOrCtrl+Shift+Space";
inline constexpr const char* kDefaultPasteHotkey = "Control+Shift+L";

struct HotkeyOutcome {
    shell::ShortcutStatus dictate, paste;
};

// At start: puts each of the two stored shortcuts in force on its own. Blank after trimming
// (Unicode white space): disabled. A text that can't be parsed ("Invalid dictate hotkey: {}" /
// "Invalid paste hotkey: {}") or a key the X server refuses leaves that one's earlier shortcut in
// force and the other one is registered all the same. "[hotkeys] Registered ..." names what is in
// force ("<not registered>" for one with nothing in force). A key that types (with no modifier
// but Shift or AltGr) is refused like a text that can't be parsed, and so is the paste shortcut
// on the dictation's chord ("… is already the dictation shortcut"). One the X server refuses, or
// whose key is not on the keyboard, stays wanted: it is grabbed at a later keyboard change or
// hotkey_status() that finds its key there and free. Safe from any thread (the grabs are made
// on the main thread).
HotkeyOutcome register_each_hotkey(const std::string& dictate, const std::string& paste);

// The same, answering the first refusal (the dictation shortcut's first); a refused shortcut
// is not kept waiting.
shell::ShortcutStatus register_hotkeys(const std::string& dictate, const std::string& paste);

// Register `new_hotkey` with the stored paste shortcut (and the other way round), answering
// the refusal of the new one only; a chord the other one has is refused ("… is already the
// paste-last shortcut"). Neither stores its argument: the page has stored it with
// set_setting before.
shell::ShortcutStatus update_hotkey(const std::string& new_hotkey);
shell::ShortcutStatus update_paste_hotkey(const std::string& new_paste_hotkey);

// The body of get_hotkey_status: tries the waiting shortcuts again, then answers
// {"hotkey": why, "paste_hotkey": why}, each null while that shortcut (or its being disabled)
// is in force, else why nothing is, as hotkey_refusal_json() gives it; and "hotkey_moved" or
// "paste_hotkey_moved" (reason "moved") while that one is in force on another key than the
// one it was set on, having followed its label to another layout or group.
ordered_json hotkey_status();

// A refusal of the shortcuts for the pages, as shell::refusal_json() gives it, naming the copy
// already running where it holds the shortcut (naming_running_copy()).
ordered_json hotkey_refusal_json(const shell::Refusal& refusal);

// The body of get_key_name: the name a shortcut gives the key that a page's key event calls
// `code` ("Digit5"), as the keyboard's layout has it now without Shift or AltGr ("5"); null for
// a key no shortcut can name. A capture names the key so when Shift or AltGr changed what the
// page was told it gives ("%").
std::optional<std::string> shortcut_key_name(const std::string& code);

// The bodies of pause_shortcuts and resume_shortcuts: while paused, the program grabs no key,
// so that a capture in the window `window` hears every chord, its own shortcuts' too. They come
// back on resume_shortcuts, with the next registration, or once that window loses the focus or
// hides (a page that went away without a word). Nothing in force changes. Meanwhile a chord
// pressed there that went to another program is told to that window as "shortcut:taken".
void pause_shortcuts(const std::string& window);
void resume_shortcuts();

// The body of reset_hotkey_state: a plain store of false.
void reset_hotkey_state(HotkeyState& state);

}  // namespace mx
