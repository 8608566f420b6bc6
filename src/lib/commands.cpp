#include "lib/commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "asr/dictation_worker.h"
#include "asr/recording_state.h"
#include "asr/streaming.h"
#include "cloud/retry_history.h"
#include "config/models_config.h"
#include "db/history_store.h"
#include "db/settings_store.h"
#include "lib/hotkeys.h"
#include "lib/paste.h"
#include "lib/window_commands.h"
#include "model_manager/model_manager.h"
#include "polish/polish.h"
#include "polish/prompts.h"
#include "shell/command_args.h"
#include "shell/state_registry.h"
#include "tray/tray.h"

namespace mx {
namespace {

using shell::CommandCall;
using shell::Decoded;
using shell::refused;

// ---- Parameters: what an arm reads, in order, before its body runs.

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A page argument: its key and the reader of its kind.
template <class T, Decoded<T> (*Reader)(const shell::CallPayload&, std::string_view)>
struct Arg {
    const char* key;
    using type = T;
    Decoded<type> read(const CommandCall& c) const { return Reader(c, key); }
    // Optional kinds give none for an absent key; every other kind refuses it.
    CommandArgument argument() const { return {key, !is_optional<T>::value}; }
};
using Text = Arg<std::string, shell::read_text_arg>;
using OptText = Arg<std::optional<std::string>, shell::read_optional_text_arg>;
using Int = Arg<std::int64_t, shell::read_i64_arg>;
using OptInt = Arg<std::optional<std::int64_t>, shell::read_optional_i64_arg>;
using Float = Arg<double, shell::read_f64_arg>;
using TextList = Arg<std::vector<std::string>, shell::read_text_list_arg>;
using Progress = Arg<shell::Channel, shell::read_channel_arg>;

// A process-wide state, by type; its key names it in the refusal.
template <class T>
struct State {
    const char* key;
    using type = std::reference_wrapper<T>;
    Decoded<type> read(const CommandCall& c) const {
        if (T* s = shell::try_state<T>()) return {std::ref(*s), {}};
        return refused<type>(shell::missing_state_text(key, c.name));
    }
};
// The application: our window and system services are free functions, so the handle carries
// only the calling window. Always available.
struct AppHandle {
    std::string window;
};
struct App {
    using type = AppHandle;
    Decoded<type> read(const CommandCall& c) const { return {AppHandle{c.window_label}, {}}; }
};

// ---- Answers.

// write_prompt_file fails with its bare text, not an AppError.
struct BareTextFailure {
    Status status;
};

ordered_json to_answer(ordered_json v) { return v; }
ordered_json to_answer(const std::string& s) { return s; }
ordered_json to_answer(std::optional<std::int64_t> n) {
    return n ? ordered_json(*n) : ordered_json(nullptr);
}
ordered_json to_answer(const std::vector<std::string>& v) { return v; }
ordered_json to_answer(const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
}
// A map of text to text; member order is unspecified, so it is carried over as text.
ordered_json to_answer(const json& v) { return ordered_json::parse(dump_json(v), nullptr, false); }
ordered_json to_answer(const std::vector<HistoryEntry>& v) { return ordered_json(v); }
ordered_json to_answer(ModelStatus s) { return model_status_text(s); }
ordered_json to_answer(const std::vector<AudioDevice>& v) { return audio_devices_to_json(v); }

void answer(CommandCall& c, const Status& s) {
    if (s) return c.reply->resolve(nullptr);
    c.reply->reject(command_error_text(AppError{s.error()}));
}
template <class T>
void answer(CommandCall& c, const Result<T>& r) {
    if (r) return c.reply->resolve(to_answer(r.value()));
    c.reply->reject(command_error_text(AppError{r.error()}));
}
// A shortcut's refusal carries its reason, for the page to say in its language.
struct ShortcutRefusal {
    Status status;
};
void answer(CommandCall& c, const ShortcutRefusal& r) {
    if (r.status) return c.reply->resolve(nullptr);
    c.reply->reject(hotkey_refusal_json(r.status.error()));
}
void answer(CommandCall& c, const BareTextFailure& f) {
    if (f.status) return c.reply->resolve(nullptr);
    c.reply->reject(f.status.error());
}
template <class T>
void answer(CommandCall& c, const T& value) {
    c.reply->resolve(to_answer(value));
}

// ---- Arms.

// A command's body with the page arguments it reads, which the pages' table must name alike.
struct Arm {
    // A body that reads the payload by itself names no page argument.
    template <class F, class = std::enable_if_t<std::is_invocable_v<F&, CommandCall&>>>
    Arm(F body, std::vector<CommandArgument> keys = {})
        : run(std::move(body)), arguments(std::move(keys)) {}
    std::function<void(CommandCall&)> run;
    std::vector<CommandArgument> arguments;
};

// The page arguments among the parameters (states and the application read none).
template <class... P>
std::vector<CommandArgument> page_arguments(const P&... params) {
    std::vector<CommandArgument> out;
    auto one = [&out](const auto& p) {
        if constexpr (requires { p.argument(); }) out.push_back(p.argument());
    };
    (void)one;  // unused by commands without parameters
    (one(params), ...);
    return out;
}

template <class... P>
using Values = std::tuple<std::optional<typename P::type>...>;

// Reads the parameters in order; the first refusal answers the call and stops the reading.
template <class... P, std::size_t... I>
bool decode_all(CommandCall& c, const std::tuple<P...>& params, Values<P...>& out,
                std::index_sequence<I...>) {
    std::string refusal;
    auto one = [&](const auto& p, auto& slot) {
        auto d = p.read(c);
        if (!d) {
            refusal = std::move(d.refusal);
            return false;
        }
        slot = std::move(*d.value);
        return true;
    };
    (void)one;  // unused by commands without parameters
    if ((one(std::get<I>(params), std::get<I>(out)) && ...)) return true;
    c.reply->reject(refusal);
    return false;
}

template <class... P>
std::optional<std::tuple<typename P::type...>> decode(CommandCall& c, const P&... params) {
    Values<P...> out;
    if (!decode_all(c, std::tuple<P...>(params...), out, std::index_sequence_for<P...>{}))
        return std::nullopt;
    return std::apply([](auto&... v) { return std::tuple<typename P::type...>(std::move(*v)...); },
                      out);
}

// Decode, run the body in the calling thread, answer once.
template <class Body, class... P>
Arm arm(Body body, P... params) {
    auto run = [body, params...](CommandCall& c) {
        auto args = decode(c, params...);
        if (!args) return;
        using R = decltype(std::apply(body, std::move(*args)));
        if constexpr (std::is_void_v<R>) {
            std::apply(body, std::move(*args));
            c.reply->resolve(nullptr);
        } else {
            answer(c, std::apply(body, std::move(*args)));
        }
    };
    return {std::move(run), page_arguments(params...)};
}

// Decode, then hand the call to the body as a task of its own, which answers it later: the
// command thread goes on meanwhile.
template <class Body, class... P>
Arm task_arm(Body body, P... params) {
    auto run = [body, params...](CommandCall& call) {
        auto task = std::make_shared<CommandCall>(std::move(call));
        auto args = decode(*task, params...);
        if (!args) return;
        std::apply([&](auto&... a) { body(task, std::move(a)...); }, *args);
    };
    return {std::move(run), page_arguments(params...)};
}

// The download runs as a task of its own, and the page is answered once the last progress
// message has been sent.
void download_model_task(const std::shared_ptr<CommandCall>& task, std::string model_id,
                         shell::Channel channel) {
    start_download_model(
        std::move(model_id),
        [channel = std::move(channel)](const DownloadEvent& e) {
            return channel.send(download_event_to_json(e));
        },
        [task](Status s) { answer(*task, s); });
}

// Answered once it is known whether the application in front took the text: true, false when
// it did not ask in time (or no keystroke went out), null when another program took the
// clipboard: whatever the application got, the clipboard now holds that program's content.
void simulate_paste_arm(CommandCall& call) {
    PasteOptions options;
    options.on_outcome = [reply = call.reply](shell::PasteOutcome outcome) {
        if (outcome == shell::PasteOutcome::unknown) return reply->resolve(nullptr);
        reply->resolve(outcome == shell::PasteOutcome::taken);
    };
    const Status sent = simulate_paste(options);
    if (!sent) call.reply->reject(command_error_text(AppError{sent.error()}));
}

// Answered once the text is on the clipboard, from the main thread: reading the user's
// clipboard first may take a while, and the lane need not wait for it. Null when the user's
// clipboard was kept whole, else why not: "too_large" or "owner_silent".
void put_paste_text_task(const std::shared_ptr<CommandCall>& task, std::string text) {
    put_paste_text(std::move(text), [task](const Result<shell::ClipboardKept>& r) {
        using Kept = shell::ClipboardKept;
        if (!r) return answer(*task, Status{err(r.error())});
        answer(*task, *r == Kept::whole       ? std::optional<std::string>()
                      : *r == Kept::too_large ? std::optional<std::string>("too_large")
                                              : std::optional<std::string>("owner_silent"));
    });
}

struct Command {
    std::string_view name;
    Arm arm;
};

const std::vector<Command>& table() {
    static const std::
        vector<Command>
            k =
                {
                    {"get_settings",
                     arm([](Database& db) { return get_settings(db); }, State<Database>{"db"})},
                    {"set_setting",
                     arm([](Database& db, const std::string& key,
                            const std::string& value) { return set_setting(db, key, value); },
                         State<Database>{"db"}, Text{"key"}, Text{"value"})},
                    {"get_history",
                     arm([](std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
                            Database& db) { return get_history(db, limit, offset); },
                         OptInt{"limit"}, OptInt{"offset"}, State<Database>{"db"})},
                    {"save_history",
                     arm([](const std::string& raw, const std::optional<std::string>& polished,
                            const std::optional<std::string>& app,
                            const std::optional<std::string>& audio,
                            Database& db) { return save_dictation(db, raw, polished, app, audio); },
                         Text{"rawText"}, OptText{"polishedText"}, OptText{"sourceApp"},
                         OptText{"audioPath"}, State<Database>{"db"})},
                    {"delete_history",
                     arm([](std::int64_t id, Database& db) { return delete_history(db, id); },
                         Int{"id"}, State<Database>{"db"})},
                    {"clear_history",
                     arm([](Database& db) { return clear_history(db); }, State<Database>{"db"})},
                    {"retry_history",
                     arm([](std::int64_t id, Database& db) { return retry_history(db, id); },
                         Int{"id"}, State<Database>{"db"})},
                    {"save_history_audio",
                     arm([](const std::string& file,
                            const std::string& target) { return save_history_audio(file, target); },
                         Text{"fileName"}, Text{"targetPath"})},
                    {"get_proper_nouns",
                     arm([](Database& db) { return get_proper_nouns(db); }, State<Database>{"db"})},
                    {"set_proper_nouns",
                     arm(
                         [](Database& db, const std::vector<std::string>& nouns) {
                             return set_proper_nouns(db, nouns);
                         },
                         State<Database>{"db"}, TextList{"nouns"})},
                    {"update_hotkey", arm(
                                          [](const AppHandle&, const std::string& h) {
                                              return ShortcutRefusal{update_hotkey(h)};
                                          },
                                          App{}, Text{"newHotkey"})},
                    {"update_paste_hotkey", arm(
                                                [](const AppHandle&, const std::string& h) {
                                                    return ShortcutRefusal{update_paste_hotkey(h)};
                                                },
                                                App{}, Text{"newPasteHotkey"})},
                    {"reset_hotkey_state", arm([](HotkeyState& s) { reset_hotkey_state(s); },
                                               State<HotkeyState>{"state"})},
                    {"get_hotkey_status", arm([] { return hotkey_status(); })},
                    {"pause_shortcuts",
                     arm([](const AppHandle& app) { pause_shortcuts(app.window); }, App{})},
                    {"resume_shortcuts", arm([] { resume_shortcuts(); })},
                    {"get_key_name",
                     arm([](const std::string& code) { return shortcut_key_name(code); },
                         Text{"code"})},
                    {"show_recorder", arm([](const AppHandle&) { show_recorder(); }, App{})},
                    {"hide_recorder", arm([](const AppHandle&) { hide_recorder(); }, App{})},
                    {"resize_recorder",
                     arm([](const AppHandle&, double height) { resize_recorder(height); }, App{},
                         Float{"height"})},
                    {"get_platform_key", arm([] { return get_platform_key(); })},
                    {"get_frontmost_app", arm([] { return get_frontmost_app(); })},
                    {"open_microphone_settings", arm([] { open_microphone_settings(); })},
                    {"open_accessibility_settings", arm([] { open_accessibility_settings(); })},
                    {"update_tray_language",
                     arm(
                         [](const AppHandle&, std::string settings, std::string history, std::string account, std::string about, std::string check_updates, std::string quit) {
                             rebuild_tray_menu(TrayTexts{
                                 std::move(settings), std::move(history), std::move(account),
                                 std::move(about), std::move(check_updates), std::move(quit)});
                         },
                         App{}, Text{"settingsText"}, Text{"historyText"}, Text{"accountText"},
                         Text{"aboutText"}, Text{"checkUpdatesText"}, Text{"quitText"})},
                    {"simulate_paste", simulate_paste_arm},
                    {"end_paste_wait", arm([] { end_paste_wait(); })},
                    {"put_paste_text", task_arm(put_paste_text_task, Text{"text"})},
                    {"restore_clipboard", arm([] { restore_clipboard(); })},
                    {"check_microphone_permission", arm([] { return std::string("unknown"); })},
                    // No body: the answer is fixed.
                    {"check_accessibility_permission",
                     [](CommandCall& c) { c.reply->resolve(true); }},
                    {"load_asr_model", arm(
                                           [](RecordingState& s, const std::string& model_type) {
                                               return load_asr_model(s, model_type);
                                           },
                                           State<RecordingState>{"state"}, Text{"modelType"})},
                    {"start_recording",
                     arm([](const AppHandle&, RecordingState& s,
                            Database& db) { return start_recording(s, db, dictation_worker); },
                         App{}, State<RecordingState>{"state"}, State<Database>{"db"})},
                    {"stop_recording", arm([](RecordingState& s) { return stop_recording(s); },
                                           State<RecordingState>{"state"})},
                    {"cancel_recording", arm([](RecordingState& s) { return cancel_recording(s); },
                                             State<RecordingState>{"state"})},
                    {"start_recording_stream",
                     arm([](const AppHandle&,
                            RecordingState& s) { return start_recording_stream(s); },
                         App{}, State<RecordingState>{"state"})},
                    {"set_dictate_options",
                     arm(
                         [](RecordingState& s, std::string preset, std::optional<std::string> to) {
                             set_dictate_options(s, std::move(preset), std::move(to));
                         },
                         State<RecordingState>{"state"}, Text{"polishPreset"},
                         OptText{"translateTo"})},
                    {"list_audio_devices", arm([] { return list_audio_devices(); })},
                    {"get_models_config",
                     arm([] { return models_config_to_json(load_models_config()); })},
                    {"get_available_models", arm([] {
                         ordered_json list = ordered_json::array();
                         for (const auto& m : get_available_models())
                             list.push_back(model_info_to_json(m));
                         return list;
                     })},
                    {"get_model_status",
                     arm([](const std::string& id) { return get_model_status(id); },
                         Text{"modelId"})},
                    {"download_model",
                     task_arm(download_model_task, Text{"modelId"}, Progress{"onProgress"})},
                    {"polish_text", arm([](PolishState& s, const std::string& text,
                                           const std::optional<std::string>& to,
                                           const std::optional<std::string>&
                                               preset) { return polish_text(s, text, to, preset); },
                                        State<PolishState>{"state"}, Text{"text"},
                                        OptText{"translateTo"}, OptText{"polishPreset"})},
                    {"load_polish_model", arm([](PolishState& s) { return load_polish_model(s); },
                                              State<PolishState>{"state"})},
                    {"write_prompt_file",
                     arm(
                         [](const std::string& key, const std::string& content) {
                             return BareTextFailure{write_prompt_file(key, content)};
                         },
                         Text{"key"}, Text{"content"})},
                    {"get_prompts_version", arm([] { return get_prompts_version(); })},
                };
    return k;
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& c : table()) names.push_back(c.name);
    return names;
}

std::vector<CommandArgument> command_arguments(std::string_view name) {
    for (const auto& c : table())
        if (c.name == name) return c.arm.arguments;
    return {};
}

std::string_view command_lane(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kLanes[] = {
        {"start_recording", kDictationLane},
        {"stop_recording", kDictationLane},
        {"cancel_recording", kDictationLane},
        {"start_recording_stream", kDictationLane},
        // Stored right before each stop, so it keeps its place in front of stop_recording.
        {"set_dictate_options", kDictationLane},
        {"reset_hotkey_state", kDictationLane},
        {"show_recorder", kDictationLane},
        {"hide_recorder", kDictationLane},
        {"resize_recorder", kDictationLane},
        {"get_settings", kDictationLane},
        {"set_setting", kDictationLane},
        // A load and a polish never run at once on the one model.
        {"polish_text", kPolishLane},
        {"load_polish_model", kPolishLane},
        {"load_asr_model", kSpeechModelLane},
        {"retry_history", kHistoryRetryLane},
    };
    for (const auto& [command, lane] : kLanes)
        if (command == name) return lane;
    // download_model moves its call to a task of its own at once.
    return kGeneralLane;
}

bool command_dispatch(CommandCall& call) {
    // Whole, byte-wise match; string_view compares the lengths first.
    const std::string_view name = call.name;
    for (const auto& c : table())
        if (c.name == name) {
            c.arm.run(call);
            return true;
        }
    return false;
}

}  // namespace mx
