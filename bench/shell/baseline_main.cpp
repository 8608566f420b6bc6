// The yardstick for the shell's start: a bare GTK + WebKitGTK program that opens the same
// two pages in two hidden web views (files read from the pages' build folder) and writes
// "ready" on standard error once both have loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// The pages' folder from the first argument; each request's path is appended to it as is, so
// /index.html is read from <folder>/index.html.
std::string g_dir;
// Finished loads counted across both views; "ready" is written only at the second one.
int g_loaded = 0;

// Answers each murmelix-app request from a file read whole into memory; a file that cannot be read
// finishes the request with a not-found error instead.
void on_request(WebKitURISchemeRequest* req, gpointer) {
    std::string path = g_dir + webkit_uri_scheme_request_get_path(req);
    gchar* data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The type is chosen from the path's suffix: recorder.html gets text/html, and an unlisted
    // suffix gets application/octet-stream.
    const char* type = g_str_has_suffix(path.c_str(), ".html")  ? "text/html"
                       : g_str_has_suffix(path.c_str(), ".js")  ? "text/javascript"
                       : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                                                                : "application/octet-stream";
    // The stream takes ownership of data and frees it with g_free, so nothing here frees it.
    GInputStream* s = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
    webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(len), type);
    g_object_unref(s);
}

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
    // Loads of both views share this counter, so any two finished loads count.
    if (ev != WEBKIT_LOAD_FINISHED || ++g_loaded != 2) return;
    std::fprintf(stderr, "ready\n");
}

void open_view(WebKitWebContext* ctx, const char* uri, int w, int h) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);
    // Realized but never shown: the windows stay hidden while their views load.
    gtk_widget_realize(win);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
}

}  // namespace

int main(int argc, char** argv) {
    // Without the pages' folder it exits with status 2 before GTK starts.
    if (argc < 2) return 2;
    g_dir = argv[1];
    // Set before gtk_init, which opens the display.
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "murmelix-app", on_request, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "murmelix-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "murmelix-app");
    open_view(ctx, "murmelix-app://localhost/index.html", 720, 500);
    open_view(ctx, "murmelix-app://localhost/recorder.html", 300, 80);
    gtk_main();
    return 0;
}
