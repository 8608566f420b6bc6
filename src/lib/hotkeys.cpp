#include "lib/hotkeys.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <vector>

#include "common/events.h"
#include "common/json.h"
#include "common/log.h"
#include "db/database.h"
#include "lib/dictation_notice.h"
#include "shell/accelerator.h"
#include "shell/chord_watch.h"
#include "shell/clipboard_reader.h"
#include "shell/gtk_windows.h"
#include "shell/main_thread.h"
#include "shell/state_registry.h"
#include "shell/x11_chord_watch.h"
#include "shell/x11_shortcuts.h"

namespace mx {
namespace {

using shell::Refused;
using shell::Shortcut;

// One of the two shortcuts as it is in force: the text it was registered from, and the
// shortcut, none when disabled. A shortcut waiting for its key (gone with a layout, or held by
// another program) is still the one wanted.
struct Slot {
    std::string text;
    std::optional<Shortcut> shortcut;
    bool unregistered = true;  // nothing in force: never registered, or refused
    std::string refusal;       // why, when the text at start was refused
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

// What a text asks for: disabled (blank) or a shortcut; the refusal when it is neither. A key
// that types is never taken from every program, whatever the text says.
Result<std::optional<Shortcut>> parse_text(const std::string& text, const char* which) {
    if (shell::trim_white_space(text).empty()) return std::optional<Shortcut>();
    auto parsed = shell::parse_accelerator(text);
    if (!parsed)
        return err(shell::refusal_text(which == std::string_view("dictate")
                                           ? Refused::invalid_dictate
                                           : Refused::invalid_paste,
                                       text));
    if (shell::is_typing_key(*parsed)) return err(shell::refusal_text(Refused::typing_key, text));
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
        // The user's clipboard is read while they speak: its owner may take seconds for it.
        if (!old) shell::keep_users_clipboard();
        emit_event(old ? "hotkey:stop" : "hotkey:start");
        return;
    }
    if (data.paste.shortcut == shortcut) {
        shell::keep_users_clipboard();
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

// Whether the slot is what the service wants: held, or waiting for its key.
bool wanted(const Slot& s) {
    return !s.unregistered && (!s.shortcut || holds(s) || shell::shortcut_waiting(*s.shortcut));
}

// Puts `next` in force in place of `slot`. With `fail`, a refusal by the service keeps the
// shortcut wanted before (grabbed again, or waiting again), and is returned; with `wait` (the
// stored texts at start) the refused one is wanted all the same. A chord the `other` shortcut
// wants is refused without asking the service: the two would share one grab, and the key could
// only ever do one of them.
Status replace(Slot& slot, const Slot& next, const Slot& other, Refused is_other,
               shell::WhenRefused when_refused) {
    if (next.shortcut && wanted(other) && other.shortcut == next.shortcut) {
        const std::string why =
            shell::refusal_text(is_other, shell::accelerator_text(*next.shortcut));
        if (when_refused == shell::WhenRefused::wait || !wanted(slot)) {
            if (wanted(slot) && slot.shortcut) (void)shell::unregister_shortcut(*slot.shortcut);
            slot = Slot{next.text, std::nullopt, true, why};
        }
        return err(why);
    }
    const bool kept = wanted(slot);
    if (kept && slot.shortcut == next.shortcut) {
        slot.text = next.text;
        if (!slot.shortcut) return {};
        shell::retry_waiting_shortcuts();
        if (auto why = shell::shortcut_waiting(*slot.shortcut)) return err(*why);
        return {};
    }
    const std::optional<Shortcut> before = kept ? slot.shortcut : std::nullopt;
    if (before) MX_TRY(shell::unregister_shortcut(*before));
    if (!next.shortcut) {
        slot = next;
        return {};
    }
    Status st = shell::register_shortcuts({*next.shortcut}, on_global_shortcut, when_refused);
    if (st || when_refused == shell::WhenRefused::wait) {
        slot = next;
        return st;
    }
    if (before)
        (void)shell::register_shortcuts({*before}, on_global_shortcut, shell::WhenRefused::wait);
    else
        slot = Slot{next.text, std::nullopt, true, st.error()};
    return st;
}

std::string shown(const Slot& s) {
    if (!holds(s)) return "<not registered>";
    return s.text.empty() ? "<disabled>" : s.text;
}

// Why the slot has nothing in force; none when it has.
std::optional<std::string> not_in_force(const Slot& s) {
    if (holds(s)) return std::nullopt;
    if (s.shortcut && !s.unregistered)
        if (auto why = shell::shortcut_waiting(*s.shortcut)) return why;
    if (!s.refusal.empty()) return s.refusal;
    return shell::refusal_text(Refused::not_registered, s.text);
}

// The program's own shortcuts back, and no capture listening any more.
void end_pause() {
    shell::stop_watching_chords();
    shell::step_aside(false);
}

enum class Order { kDictateFirst, kPasteFirst };

// Each shortcut on its own: one that can't be parsed or is refused leaves the one in force
// before it, and the other is registered all the same. `first` is registered first, so an
// update never takes the key of the shortcut it does not change. With `wait` (at start), a
// refused text is what that slot has, with its refusal.
HotkeyOutcome register_each(const std::string& dictate, const std::string& paste, Order first,
                            shell::WhenRefused when_refused) {
    HotkeyOutcome out;
    auto d = parse_text(dictate, "dictate");
    auto p = parse_text(paste, "paste");
    if (!d) out.dictate = err(d.error());
    if (!p) out.paste = err(p.error());
    shell::run_on_main([&] {
        end_pause();
        HandlerData& data = in_force();
        if (HotkeyState* state = shell::try_state<HotkeyState>()) data.recording = state->recording;
        // A shortcut that got or lost its key by itself changes what the settings tab shows.
        shell::on_waiting_changed([] { emit_event("hotkeys:changed"); });
        // At start the stored text is what is wanted, even refused: the page shows it so.
        auto refused = [&](Slot& slot, const std::string& text, const std::string& why) {
            if (when_refused != shell::WhenRefused::wait) return;
            if (wanted(slot) && slot.shortcut) (void)shell::unregister_shortcut(*slot.shortcut);
            slot = Slot{text, std::nullopt, true, why};
        };
        if (!d) refused(data.dictate, dictate, d.error());
        if (!p) refused(data.paste, paste, p.error());
        if (!d && !p) return;  // nothing changes
        auto apply_dictate = [&] {
            if (d)
                out.dictate = replace(data.dictate, Slot{dictate, *d, false, {}}, data.paste,
                                      Refused::is_paste, when_refused);
        };
        auto apply_paste = [&] {
            if (p)
                out.paste = replace(data.paste, Slot{paste, *p, false, {}}, data.dictate,
                                    Refused::is_dictation, when_refused);
        };
        if (first == Order::kDictateFirst) {
            apply_dictate();
            apply_paste();
            // The paste may have left the dictation's chord just now.
            if (!wanted(data.dictate)) apply_dictate();
        } else {
            apply_paste();
            apply_dictate();
            if (!wanted(data.paste)) apply_paste();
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
    return register_each(dictate, paste, Order::kDictateFirst, shell::WhenRefused::wait);
}

Status register_hotkeys(const std::string& dictate, const std::string& paste) {
    HotkeyOutcome o = register_each(dictate, paste, Order::kDictateFirst, shell::WhenRefused::fail);
    return o.dictate ? o.paste : o.dictate;
}

Status update_hotkey(const std::string& new_hotkey) {
    return register_each(new_hotkey, stored_or("paste_hotkey", kDefaultPasteHotkey),
                         Order::kPasteFirst, shell::WhenRefused::fail)
        .dictate;
}

Status update_paste_hotkey(const std::string& new_paste_hotkey) {
    return register_each(stored_or("hotkey", kDefaultDictateHotkey), new_paste_hotkey,
                         Order::kDictateFirst, shell::WhenRefused::fail)
        .paste;
}

ordered_json hotkey_status() {
    return shell::run_on_main([] {
        shell::retry_waiting_shortcuts();
        const HandlerData& data = in_force();
        ordered_json out = ordered_json::object();
        auto one = [](const Slot& s) {
            auto why = not_in_force(s);
            return why ? hotkey_refusal_json(*why) : ordered_json(nullptr);
        };
        out["hotkey"] = one(data.dictate);
        out["paste_hotkey"] = one(data.paste);
        return out;
    });
}

std::optional<std::string> shortcut_key_name(const std::string& code) {
    return shell::run_on_main([&] { return shell::key_name_at(code); });
}

void pause_shortcuts(const std::string& window_label) {
    shell::run_on_main([&] {
        GtkWindow* window = shell::gtk_window_for(window_label);
        if (!window || !gtk_window_has_toplevel_focus(window)) return;  // nobody captures there
        if (!g_object_get_data(G_OBJECT(window), "mx-shortcuts-resume")) {
            g_object_set_data(G_OBJECT(window), "mx-shortcuts-resume", GINT_TO_POINTER(1));
            auto resume = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                end_pause();
                return FALSE;
            };
            g_signal_connect(window, "focus-out-event", G_CALLBACK(resume), nullptr);
            g_signal_connect(window, "unmap-event", G_CALLBACK(resume), nullptr);
        }
        shell::step_aside(true);
        // A chord another program holds never reaches the page: the capture is told of it.
        shell::watch_chords([label = window_label](const Shortcut& chord, const std::string& key) {
            emit_event_to(label, "shortcut:taken", shell::taken_chord_json(chord, key));
        });
    });
}

void resume_shortcuts() { shell::run_on_main(end_pause); }

ordered_json hotkey_refusal_json(const std::string& text) {
    ordered_json out = {{"message", text}};
    if (auto r = shell::refusal_reason(text)) {
        out["reason"] = r->reason;
        out["args"] = {{"shortcut", r->shortcut}};
    }
    return out;
}

void reset_hotkey_state(HotkeyState& state) { state.recording->store(false); }

}  // namespace mx
