// plugin "dialog": GTK's native file choosers for save and open, and message boxes. Each call
// is answered when the user closes its dialog; the main loop runs on meanwhile.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "shell/gtk_windows.h"
#include "shell/plugins/plugins.h"

namespace mx::shell {

namespace {

// Returns the string under `key` only when `o` is an object and that value is a string. A missing
// key, a non-object or a non-string value all read as "", which the callers treat as "not given".
std::string text_of(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : "";
}

// True only for a real JSON true. The string "true" or the number 1 counts as false.
bool flag(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// Allocated once for each dialog and passed as the signal's user data. The response handler takes
// it into a unique_ptr, so it is freed when that handler returns. `multiple` tells
// on_file_response to answer with an array instead of a single path.
struct Pending {
    std::shared_ptr<Reply> reply;
    bool multiple = false;
};

// Any response other than accept, such as Cancel or closing the window, resolves with null rather
// than rejecting. With `multiple`, each name is copied into the array before g_free, and then the
// list itself is freed. The final unref drops the reference made by gtk_file_chooser_native_new.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (response != GTK_RESPONSE_ACCEPT) {
        p->reply->resolve(nullptr);
    } else if (p->multiple) {
        ordered_json list = ordered_json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = files; l; l = l->next) {
            list.push_back(std::string(static_cast<char*>(l->data)));
            g_free(l->data);
        }
        g_slist_free(files);
        p->reply->resolve(list);
    } else {
        char* f = gtk_file_chooser_get_filename(chooser);
        if (f) {
            p->reply->resolve(std::string(f));
            g_free(f);
        } else {
            p->reply->resolve(nullptr);
        }
    }
    g_object_unref(dialog);
}

// Options come from args.options. A missing or non-object value reads as empty, so every option
// takes its default. `directory` and `multiple` only apply to open. For example, open with
// {directory:true, multiple:true} shows a folder chooser with multi-select and answers with an
// array of folder paths.
void file_dialog(PluginCall& call, bool save) {
    const json opts = call.args.is_object() && call.args.contains("options") ? call.args["options"]
                                                                             : json::object();
    const bool directory = !save && flag(opts, "directory");
    const bool multiple = !save && flag(opts, "multiple");
    std::string title = text_of(opts, "title");
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // With no title given, the window is titled "Open" or "Save" by mode. It is made transient for
    // the window that made the call.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.empty() ? (save ? "Save" : "Open") : title.c_str(), gtk_window_for(call.window_label),
        action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string def = text_of(opts, "defaultPath");
    // An existing directory becomes the current folder. Otherwise an absolute path's parent
    // becomes the folder, and for save the last component fills in the name. For example,
    // "/home/u/notes.txt" on save opens "/home/u" with "notes.txt" typed in, while a relative
    // "notes.txt" only sets the name. The error_code overload keeps a missing path from throwing.
    if (!def.empty()) {
        std::filesystem::path p(def);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        } else {
            if (p.has_parent_path() && p.is_absolute())
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    // Each filter entry becomes one named GTK filter, and each string extension e becomes the
    // pattern "*.e". For example, {name:"Text", extensions:["txt","md"]} matches "*.txt" and
    // "*.md". Non-string extensions are skipped.
    if (opts.is_object() && opts.contains("filters") && opts["filters"].is_array())
        for (const auto& f : opts["filters"]) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const auto& e : f["extensions"])
                    if (e.is_string())
                        gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
    // The reply is not answered here. It is resolved later from on_file_response, which also frees
    // `pending`.
    auto* pending = new Pending{call.reply, multiple};
    g_signal_connect(d, "response", G_CALLBACK(on_file_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// Every response, including closing the box, resolves with null. The dialog is destroyed
// afterwards.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    p->reply->resolve(nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The kind "warning" or "error" picks that icon, and any other kind or none gives an info box. The
// message is passed through "%s", so any % in it is shown as written rather than read as a format.
void message_dialog(PluginCall& call) {
    const json& a = call.args;
    const std::string kind = text_of(a, "kind");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkWidget* d = gtk_message_dialog_new(gtk_window_for(call.window_label), GTK_DIALOG_MODAL, type,
                                          GTK_BUTTONS_OK, "%s", text_of(a, "message").c_str());
    const std::string title = text_of(a, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    auto* pending = new Pending{call.reply, false};
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show(d);
}

}  // namespace

Plugin dialog_plugin() {
    return Plugin{"dialog", nullptr, [](PluginCall& call) {
                      if (call.command == "save") return file_dialog(call, true);
                      if (call.command == "open") return file_dialog(call, false);
                      if (call.command == "message") return message_dialog(call);
                      answer_unavailable(call);
                  }};
}

}  // namespace mx::shell
