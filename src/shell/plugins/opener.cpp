// plugin "opener": opens addresses the configuration's scope admits with the desktop's
// default handler, and takes over links that would leave our pages.
#include <gio/gio.h>

#include <atomic>

#include "shell/acl.h"
#include "shell/page_window.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

namespace {
std::atomic<bool> g_open_links{false};
}  // namespace

bool links_go_to_system() { return g_open_links.load(); }

void open_with_system(const std::string& uri) {
    // The address goes to GIO as one value: no shell, no command line is built from it.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_clear_error(&error);
}

Plugin opener_plugin(OpenerOptions options) {
    g_open_links.store(options.open_links);
    return Plugin{"opener", nullptr, [](PluginCall& call) {
                      if (call.command != "open_url") return answer_unavailable(call);
                      const json& a = call.args;
                      if (!a.is_object() || !a.contains("url") || !a["url"].is_string())
                          return call.reply->reject("invalid args `url` for command `open_url`");
                      const std::string url = a["url"].get<std::string>();
                      const bool names_program = a.contains("with") && !a["with"].is_null();
                      if (auto refused = check_open_url(app_context().access, url, names_program))
                          return call.reply->reject(*refused);
                      open_with_system(url);
                      call.reply->resolve(nullptr);
                  }};
}

}  // namespace mx::shell
