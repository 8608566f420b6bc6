// A poisoned database lock, in a process of its own: it stays poisoned until the process ends,
// so no other test may share it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "lib/commands.h"
#include "lib/process_states.h"
#include "shell/state_registry.h"

namespace mx::test {
namespace {

struct Answer {
    bool ok = false;
    ordered_json value;
};

// The program's dispatcher, called as its lane would call it.
Answer dispatch(const std::string& name, json args) {
    auto got = std::make_shared<Answer>();
    shell::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.window_label = "settings";
    call.reply = std::make_shared<shell::Reply>([got](bool ok, const ordered_json& v) {
        *got = {ok, v};
    });
    EXPECT_TRUE(command_dispatch(call));
    return *got;
}

TEST(PoisonedLock, FailsEveryLaterCommandThatNeedsIt) {
    open_database_state();
    register_states();
    auto* db = shell::try_state<Database>();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(dispatch("get_settings", json::object()).ok);
    try {
        (void)db->conn.with([](sqlite::Connection&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    const ordered_json poisoned = {{"message", "poisoned lock: another task failed inside"}};
    struct Case {
        const char* cmd;
        json args;
    };
    const Case cases[] = {
        {"get_settings", json::object()}, {"set_setting", {{"key", "language"}, {"value", "en"}}},
        {"get_history", json::object()},  {"save_history", {{"rawText", "x"}}},
        {"get_settings", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        Answer a = dispatch(c.cmd, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, poisoned);
    }
    // Commands that do not need the lock go on as before.
    Answer a = dispatch("check_microphone_permission", json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "unknown");
}

}  // namespace
}  // namespace mx::test
