// plugin "clipboard-manager": the desktop clipboard's text through GTK. Reading waits for
// the owner's answer inside the main loop, so our own selection stays served meanwhile.
#include <gtk/gtk.h>

#include <memory>

#include "shell/plugins/plugins.h"

namespace mx::shell {

namespace {

void read_text(PluginCall& call) {
    auto* reply = new std::shared_ptr<Reply>(call.reply);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
            if (text)
                (*r)->resolve(std::string(text));
            else
                (*r)->reject(
                    "The clipboard contents were not available in the requested format or the "
                    "clipboard is empty.");
        },
        reply);
}

void write_text(PluginCall& call) {
    const json& a = call.args;
    if (!a.is_object() || !a.contains("text") || !a["text"].is_string())
        return call.reply->reject("invalid args `text` for command `write_text`");
    const std::string text = a["text"].get<std::string>();
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);  // hands the text to a clipboard manager, when one runs
    call.reply->resolve(nullptr);
}

}  // namespace

Plugin clipboard_plugin() {
    return Plugin{"clipboard-manager", nullptr, [](PluginCall& call) {
                      if (call.command == "read_text") return read_text(call);
                      if (call.command == "write_text") return write_text(call);
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
