// The program's command handler: page calls whose names do not begin with "plugin:".
// Each call runs in its command's lane (shell/command_thread.h), after the calls before it in
// that lane.
#pragma once

#include <string_view>
#include <vector>

#include "lib/app_error.h"
#include "shell/command.h"

namespace mx {

// Answers the call (at once, or from a task of its own for download_model) and returns true
// for one of the program's commands; false, having answered nothing, for any other name.
bool command_dispatch(shell::CommandCall& call);

// The names command_dispatch knows, in table order.
std::vector<std::string_view> command_names();

// A key a command reads from the page's payload, and whether the page must give it (an
// optional one may be absent or null).
struct CommandArgument {
    std::string_view key;
    bool required;
    bool operator==(const CommandArgument&) const = default;
};

// The page arguments of a command, in the order it reads them; none for an unknown name.
std::vector<CommandArgument> command_arguments(std::string_view name);

// The lane of a command. The calls of a dictation (recording control, the recorder window,
// settings reads and writes) have one of their own, so they never wait behind a long command;
// each long command waits only behind those that use the same model or service; every other
// command shares the general lane, in arrival order.
inline constexpr std::string_view kDictationLane = "dictation";
inline constexpr std::string_view kPolishLane = "polish";               // the polish model
inline constexpr std::string_view kSpeechModelLane = "speech-model";    // load_asr_model
inline constexpr std::string_view kHistoryRetryLane = "history-retry";  // the dictation service
inline constexpr std::string_view kGeneralLane = "commands";
std::string_view command_lane(std::string_view name);

}  // namespace mx
