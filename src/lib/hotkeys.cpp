#include "lib/hotkeys.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/events.h"
#include "common/log.h"
#include "db/database.h"
#include "lib/dictation_notice.h"
#include "shell/accelerator.h"
#include "shell/main_thread.h"
#include "shell/states.h"
#include "shell/x11_shortcuts.h"

namespace mx {
namespace {

using shell::Shortcut;

// One of the two shortcuts as it is in force: the text it was registered from, and the
// shortcut, none when disabled.
struct Slot {
    std::string text;
    std::optional<Shortcut> shortcut;
    bool unregistered = true;  // nothing in force: never registered, or refused
};

// What the handler reads; replaced in place on the main thread, where the handler runs too.
struct HandlerData {
    std::shared_ptr<std::atomic<bool>> recording;
    Slot dictate, paste;
};

HandlerData& in_force() {
    static auto* d = new HandlerData{std::make_shared<std::atomic<bool>>(false), {}, {}};
    return *d;
}

// What a text asks for: disabled (blank), a shortcut, or none when it does not parse.
std::optional<std::optional<Shortcut>> parse_text(const std::string& text) {
    if (shell::trim_white_space(text).empty()) return std::optional<Shortcut>();
    auto parsed = shell::parse_accelerator(text);
    if (!parsed) return std::nullopt;
    return std::optional<Shortcut>(*parsed);
}

// A failed emission is ignored; nothing escapes the thread.
void paste_last_thread_entry() {
    try {
        emit_event("paste:last");
    } catch (...) {
    }
}

void on_global_shortcut(const Shortcut& shortcut, bool pressed) {
    if (!pressed) return;
    const HandlerData& data = in_force();
    if (data.dictate.shortcut == shortcut) {
        if (!recorder_hears_shortcut()) return;  // told on screen; the toggle stays in step
        bool old = data.recording->load();
        while (!data.recording->compare_exchange_weak(old, !old)) {
        }
        emit_event(old ? "hotkey:stop" : "hotkey:start");
        return;
    }
    if (data.paste.shortcut == shortcut) {
        try {
            std::thread(paste_last_thread_entry).detach();
        } catch (const std::system_error& e) {
            // No thread to be had: the press is dropped, as a missed key would be.
            logf("[hotkeys] Could not start the paste thread: {}", e.what());
        }
    }
}

bool grabbed(const Shortcut& s) {
    for (const Shortcut& g : shell::registered_shortcuts())
        if (g == s) return true;
    return false;
}

// Whether the slot's shortcut (or its being disabled) is what the service has now.
bool holds(const Slot& s) { return !s.unregistered && (!s.shortcut || grabbed(*s.shortcut)); }

// Puts `wanted` in force in place of `slot`. A refusal by the service keeps the shortcut
// that was in force before (grabbed again), and is returned.
Status replace(Slot& slot, const Slot& wanted) {
    const bool held = holds(slot);
    if (held && slot.shortcut == wanted.shortcut) {
        slot.text = wanted.text;
        return {};
    }
    const std::optional<Shortcut> before = held ? slot.shortcut : std::nullopt;
    if (before) MX_TRY(shell::unregister_shortcut(*before));
    if (!wanted.shortcut) {
        slot = wanted;
        return {};
    }
    Status st = shell::register_shortcuts({*wanted.shortcut}, on_global_shortcut);
    if (st) {
        slot = wanted;
        return {};
    }
    if (!before || !shell::register_shortcuts({*before}, on_global_shortcut)) {
        slot = Slot{wanted.text, std::nullopt};
    }
    return st;
}

std::string shown(const Slot& s) {
    if (!holds(s)) return "<not registered>";
    return s.text.empty() ? "<disabled>" : s.text;
}

enum class Order { kDictateFirst, kPasteFirst };

// Each shortcut on its own: one that can't be parsed or is refused leaves the one in force
// before it, and the other is registered all the same. `first` is registered first, so an
// update never takes the key of the shortcut it does not change.
HotkeyOutcome register_each(const std::string& dictate, const std::string& paste, Order first) {
    HotkeyOutcome out;
    auto d = parse_text(dictate);
    auto p = parse_text(paste);
    if (!d) out.dictate = err(fmt::format("Invalid dictate hotkey: {}", dictate));
    if (!p) out.paste = err(fmt::format("Invalid paste hotkey: {}", paste));
    if (!d && !p) return out;  // nothing changes
    shell::run_on_main([&] {
        HandlerData& data = in_force();
        if (HotkeyState* state = shell::try_state<HotkeyState>()) data.recording = state->recording;
        auto apply_dictate = [&] {
            if (d) out.dictate = replace(data.dictate, Slot{dictate, *d, false});
        };
        auto apply_paste = [&] {
            if (p) out.paste = replace(data.paste, Slot{paste, *p, false});
        };
        if (first == Order::kDictateFirst) {
            apply_dictate();
            apply_paste();
        } else {
            apply_paste();
            apply_dictate();
        }
        const bool none_enabled = !data.dictate.shortcut && !data.paste.shortcut &&
                                  holds(data.dictate) && holds(data.paste);
        if (none_enabled)
            log_line("[hotkeys] Both hotkeys disabled \u2014 none registered");
        else
            logf("[hotkeys] Registered dictate={} paste={}", shown(data.dictate),
                 shown(data.paste));
    });
    return out;
}

std::string stored_or(const char* key, const char* fallback) {
    if (auto v = read_setting(key)) return *v;
    return fallback;
}

}  // namespace

HotkeyOutcome register_each_hotkey(const std::string& dictate, const std::string& paste) {
    return register_each(dictate, paste, Order::kDictateFirst);
}

Status register_hotkeys(const std::string& dictate, const std::string& paste) {
    HotkeyOutcome o = register_each_hotkey(dictate, paste);
    return o.dictate ? o.paste : o.dictate;
}

Status update_hotkey(const std::string& new_hotkey) {
    return register_each(new_hotkey, stored_or("paste_hotkey", kDefaultPasteHotkey),
                         Order::kPasteFirst)
        .dictate;
}

Status update_paste_hotkey(const std::string& new_paste_hotkey) {
    return register_each(stored_or("hotkey", kDefaultDictateHotkey), new_paste_hotkey,
                         Order::kDictateFirst)
        .paste;
}

void reset_hotkey_state(HotkeyState& state) { state.recording->store(false); }

}  // namespace mx
