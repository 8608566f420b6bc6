// plugin "opener": opens addresses the configuration's scope admits with the desktop's
// default handler, and takes over links that would leave our pages.
#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>

#include "shell/acl.h"
#include "shell/command_args.h"
#include "shell/page_window.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

namespace {
std::atomic<bool> g_open_links{false};
}  // namespace

bool links_go_to_system() { return g_open_links.load(); }

Status open_with_system(const std::string& uri) {
    // The address goes to GIO as one value: no shell, no command line is built from it.
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text =
        fmt::format("could not open {}: {}", uri, error ? error->message : "no application for it");
    g_clear_error(&error);
    return err(std::move(text));
}

namespace {

// Shows the folder holding `path` in the file manager, the item selected where the file
// manager offers that (its D-Bus interface), else just the folder.
void reveal_item(PluginCall& call) {
    auto read = read_text_arg(call, "path");
    if (!read) return call.reply->reject(read.refusal);
    const std::string path = std::move(*read.value);
    GFile* file = g_file_new_for_path(path.c_str());
    if (!g_file_query_exists(file, nullptr)) {
        g_object_unref(file);
        return call.reply->reject("the path does not exist: " + path);
    }
    gchar* uri = g_file_get_uri(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (r) {
            shown = true;
            g_variant_unref(r);
        }
        g_object_unref(bus);
    }
    if (!shown) {
        GFile* parent = g_file_get_parent(file);
        gchar* folder = g_file_get_uri(parent ? parent : file);
        shown = g_app_info_launch_default_for_uri(folder, nullptr, &error);
        g_free(folder);
        if (parent) g_object_unref(parent);
    }
    std::string failure = error ? error->message : "no file manager to show it";
    g_clear_error(&error);
    g_free(uri);
    g_object_unref(file);
    if (!shown) return call.reply->reject("could not show " + path + ": " + failure);
    call.reply->resolve(nullptr);
}

}  // namespace

Plugin opener_plugin(OpenerOptions options) {
    g_open_links.store(options.open_links);
    return Plugin{"opener", nullptr, [](PluginCall& call) {
                      if (call.command == "reveal_item_in_dir") return reveal_item(call);
                      if (call.command != "open_url") return answer_unavailable(call);
                      auto read = read_text_arg(call, "url");
                      if (!read) return call.reply->reject(read.refusal);
                      const std::string url = std::move(*read.value);
                      const json& a = call.args;
                      const bool names_program = a.contains("with") && !a["with"].is_null();
                      if (auto refused = check_open_url(app_context().access, url, names_program))
                          return call.reply->reject(*refused);
                      // The pages offer the address to copy when no browser opens it.
                      if (auto opened = open_with_system(url); !opened)
                          return call.reply->reject(opened.error());
                      call.reply->resolve(nullptr);
                  }};
}

}  // namespace mx::shell
