// A small program for the restart-after-update test, under the shell's test switches: the shell
// with the product's configuration but no windows, and the updater's feed and key taken from
//   MURMELIX_TEST_UPDATE_FEED    the feed's address (the stand-in's /version.json)
//   MURMELIX_TEST_UPDATE_PUBKEY  the key the package must be signed with
// At every start it writes "[probe] running <inode>" (the inode of the file this process runs)
// on standard error. Then it does what the About tab does: it checks for an update and, when
// there is one, downloads and installs it and restarts ("[probe] restarting"); with none it
// writes "[probe] up to date" and waits to be ended.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/plugins/plugins.h"

namespace {

using mx::json;
using mx::ordered_json;
using mx::shell::Plugin;

void say(const std::string& line) {
    std::fprintf(stderr, "[probe] %s\n", line.c_str());
    std::fflush(stderr);
}

// Calls a plugin's command as a page does; `done` gets the answer on the main thread.
void call(const Plugin& plugin, const char* command, json args,
          std::function<void(bool ok, const ordered_json& value)> done) {
    mx::shell::PluginCall c;
    c.plugin = plugin.name;
    c.command = command;
    c.args = std::move(args);
    c.window_label = "settings";
    c.reply = std::make_shared<mx::shell::Reply>([done](bool ok, const ordered_json& value) {
        mx::shell::post_to_main([done, ok, value] { done(ok, value); });
    });
    c.open_channel = [](const json&) { return std::nullopt; };
    plugin.handle(c);
}

Plugin& updater() {
    static Plugin p = mx::shell::updater_plugin();
    return p;
}
Plugin& process() {
    static Plugin p = mx::shell::process_plugin();
    return p;
}

void fail(const std::string& what, const ordered_json& value) {
    say(what + " failed: " + value.dump());
    std::exit(1);
}

void update_and_restart() {
    call(updater(), "check", json::object(), [](bool ok, const ordered_json& found) {
        if (!ok) fail("check", found);
        if (found.is_null()) return say("up to date");
        call(updater(), "download_and_install", {{"rid", found["rid"]}},
             [](bool ok, const ordered_json& v) {
                 if (!ok) fail("download_and_install", v);
                 say("restarting");
                 call(process(), "restart", json::object(),
                      [](bool, const ordered_json& v) { fail("restart", v); });
             });
    });
}

}  // namespace

int main() {
    struct stat st {};
    say("running " + std::to_string(::stat("/proc/self/exe", &st) == 0 ? st.st_ino : 0));
    const char* feed = std::getenv("MURMELIX_TEST_UPDATE_FEED");
    const char* pubkey = std::getenv("MURMELIX_TEST_UPDATE_PUBKEY");
    if (!feed || !pubkey) {
        say("MURMELIX_TEST_UPDATE_FEED and MURMELIX_TEST_UPDATE_PUBKEY are needed");
        return 2;
    }
    mx::shell::AppContext context = mx::shell::build_app_context({});
    context.windows.clear();
    context.plugins["updater"] = {{"endpoints", {feed}}, {"pubkey", pubkey}};

    mx::shell::AppBuilder builder;
    // The program installs these two at start, before any update can be.
    builder.plugin(updater()).plugin(process());
    builder.setup([] {
        update_and_restart();
        return mx::Status{};
    });
    if (auto started = builder.start(std::move(context)); !started) {
        say("start failed: " + started.error());
        return 1;
    }
    gtk_main();
    return 0;
}
