// The shell's own commands read their arguments with the program's decoder, so a page meets
// the same refusal texts from both. Each refusal comes before the command touches the desktop;
// no X server is needed.
#include "shell/command_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/plugins/plugins.h"

namespace mx::test {
namespace {

// The call's refusal, or none when it was answered with success or not at all.
std::optional<std::string> refusal(const shell::Plugin& plugin, const char* command,
                                   const char* args) {
    std::optional<std::string> refused;
    shell::PluginCall call;
    call.plugin = plugin.name;
    call.command = command;
    call.args = json::parse(args);
    call.reply = std::make_shared<shell::Reply>([&](bool ok, const ordered_json& value) {
        if (!ok) refused = value.is_string() ? value.get<std::string>() : value.dump();
    });
    plugin.handle(call);
    return refused;
}

TEST(ShellCommandArgs, TheShellsCommandsRefuseBadArgumentsAsTheProgramsDo) {
    const shell::Plugin clipboard = shell::clipboard_plugin();
    const shell::Plugin opener = shell::opener_plugin({});
    const shell::Plugin event = shell::event_plugin();
    struct Case {
        const shell::Plugin& plugin;
        const char* command;
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {clipboard, "write_text", "{}",
         "invalid args `text` for command `write_text`: command write_text missing required key "
         "text"},
        {clipboard, "write_text", R"({"text": 5})",
         "invalid args `text` for command `write_text`: invalid type: integer `5`, expected a "
         "string"},
        {opener, "open_url", R"({"url": null})",
         "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        {opener, "open_url", "[]",
         "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {opener, "reveal_item_in_dir", R"({"path": ["/tmp"]})",
         "invalid args `path` for command `reveal_item_in_dir`: invalid type: sequence, expected a "
         "string"},
        {event, "unlisten", R"({"event": "x"})",
         "invalid args `eventId` for command `unlisten`: command unlisten missing required key "
         "eventId"},
        {event, "unlisten", R"({"event": "x", "eventId": 1.0})",
         "invalid args `eventId` for command `unlisten`: invalid type: floating point `1.0`, "
         "expected i64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(refusal(c.plugin, c.command, c.args), c.text);
    }
}

}  // namespace
}  // namespace mx::test
