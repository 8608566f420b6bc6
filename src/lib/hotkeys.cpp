#include "lib/hotkeys.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/events.h"
#include "common/log.h"
#include "db/database.h"
#include "shell/accelerator.h"
#include "shell/main_thread.h"
#include "shell/states.h"
#include "shell/x11_shortcuts.h"

namespace mx {
namespace {

using shell::Shortcut;

// Unicode white space as UTF-8: the ASCII blanks, NEL, NBSP and the U+2000 block and friends.
bool blank_after_trim(const std::string& text) {
    const std::string_view spaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                       "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                       "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                       "\u2029", "\u202f", "\u205f", "\u3000"};
    std::string_view s = text;
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.front());
        if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) {
            s.remove_prefix(1);
            continue;
        }
        bool hit = false;
        for (auto sp : spaces)
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                hit = true;
                break;
            }
        if (!hit) return false;
    }
    return true;
}

Result<std::optional<Shortcut>> parse_or_disabled(const std::string& text, const char* error) {
    if (blank_after_trim(text)) return std::optional<Shortcut>();
    auto parsed = shell::parse_accelerator(text);
    if (!parsed) return err(fmt::format(fmt::runtime(error), text));
    return std::optional<Shortcut>(*parsed);
}

struct HandlerData {
    std::shared_ptr<std::atomic<bool>> recording;
    std::optional<Shortcut> dictate, paste;
};

// A failed emission is ignored; nothing escapes the thread.
void paste_last_thread_entry() {
    try {
        emit_event("paste:last");
    } catch (...) {
    }
}

void on_global_shortcut(const HandlerData& data, const Shortcut& shortcut, bool pressed) {
    if (!pressed) return;
    if (data.dictate && *data.dictate == shortcut) {
        bool old = data.recording->load();
        while (!data.recording->compare_exchange_weak(old, !old)) {
        }
        emit_event(old ? "hotkey:stop" : "hotkey:start");
        return;
    }
    if (data.paste && *data.paste == shortcut) {
        try {
            std::thread(paste_last_thread_entry).detach();
        } catch (const std::system_error& e) {
            // No thread to be had: the press is dropped, as a missed key would be.
            logf("[hotkeys] Could not start the paste thread: {}", e.what());
        }
    }
}

std::string stored_or(const char* key, const char* fallback) {
    if (auto v = read_setting(key)) return *v;
    return fallback;
}

}  // namespace

Status register_hotkeys(const std::string& dictate, const std::string& paste) {
    MX_TRY_ASSIGN(auto d, parse_or_disabled(dictate, "Invalid dictate hotkey: {}"));
    MX_TRY_ASSIGN(auto p, parse_or_disabled(paste, "Invalid paste hotkey: {}"));
    return shell::run_on_main([&]() -> Status {
        MX_TRY(shell::unregister_all_shortcuts());
        if (!d && !p) {
            log_line("[hotkeys] Both hotkeys disabled \u2014 none registered");
            return {};
        }
        std::vector<Shortcut> list;
        if (d) list.push_back(*d);
        if (p) list.push_back(*p);
        HotkeyState* state = shell::try_state<HotkeyState>();
        HandlerData data{state ? state->recording : std::make_shared<std::atomic<bool>>(false), d,
                         p};
        MX_TRY(shell::register_shortcuts(list, [data](const Shortcut& s, bool pressed) {
            on_global_shortcut(data, s, pressed);
        }));
        logf("[hotkeys] Registered dictate={} paste={}", dictate.empty() ? "<disabled>" : dictate,
             paste.empty() ? "<disabled>" : paste);
        return {};
    });
}

Status update_hotkey(const std::string& new_hotkey) {
    return register_hotkeys(new_hotkey, stored_or("paste_hotkey", kDefaultPasteHotkey));
}

Status update_paste_hotkey(const std::string& new_paste_hotkey) {
    return register_hotkeys(stored_or("hotkey", kDefaultDictateHotkey), new_paste_hotkey);
}

void reset_hotkey_state(HotkeyState& state) { state.recording->store(false); }

}  // namespace mx
