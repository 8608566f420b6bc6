// Which lane each command waits in: a dictation's calls never share one with a long command,
// and long commands on the same model share theirs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "lib/commands.h"

namespace mx::test {
namespace {

TEST(CommandLanes, ADictationNeverWaitsBehindALongCommand) {
    const std::set<std::string_view> dictation = {
        "start_recording",     "stop_recording",     "cancel_recording", "start_recording_stream",
        "set_dictate_options", "reset_hotkey_state", "show_recorder",    "hide_recorder",
        "resize_recorder",     "get_settings",       "set_setting"};
    struct Long {
        std::string_view name, lane;
    };
    const Long long_ones[] = {{"polish_text", kPolishLane},
                              {"load_polish_model", kPolishLane},
                              {"load_asr_model", kSpeechModelLane},
                              {"retry_history", kHistoryRetryLane}};
    std::set<std::string_view> lanes_of_long;
    for (const auto& l : long_ones) {
        EXPECT_EQ(command_lane(l.name), l.lane) << l.name;
        lanes_of_long.insert(command_lane(l.name));
    }
    for (std::string_view name : command_names()) {
        SCOPED_TRACE(std::string(name));
        if (dictation.count(name)) {
            EXPECT_EQ(command_lane(name), kDictationLane);
        } else {
            EXPECT_NE(command_lane(name), kDictationLane);
        }
    }
    EXPECT_EQ(lanes_of_long.count(kDictationLane), 0u);
    // Every other command, and any unknown name, keeps the one general lane in arrival order.
    EXPECT_EQ(command_lane("get_history"), kGeneralLane);
    EXPECT_EQ(command_lane("save_history"), kGeneralLane);
    EXPECT_EQ(command_lane("simulate_paste"), kGeneralLane);
    EXPECT_EQ(command_lane("no_such_command"), kGeneralLane);
}

}  // namespace
}  // namespace mx::test
