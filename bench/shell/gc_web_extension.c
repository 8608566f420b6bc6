// Loaded into the web processes of the history benchmark only (never into the program's): on the
// message "gc" from the program, a full collection of the page's JavaScript heap, finished before
// the answer. WebKitGTK itself offers the program no call that collects a page's garbage.
#include <JavaScriptCore/JSBase.h>
#include <webkit2/webkit-web-extension.h>

// Exported by JavaScriptCore for its own tests; not in its public headers.
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

static gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
    (void)data;
    if (g_strcmp0(webkit_user_message_get_name(message), "gc") != 0) return FALSE;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef js =
        webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    JSSynchronousGarbageCollectForDebugging(js);
    webkit_user_message_send_reply(message, webkit_user_message_new("gc", NULL));
    return TRUE;
}

static void on_page(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
    (void)extension;
    (void)data;
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page), NULL);
}
