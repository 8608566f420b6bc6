/*
 * Serves the embedded page files through a custom WebKit URI scheme. register_page_scheme installs
 * on_request for kPageScheme and marks the scheme secure and CORS-enabled. Each request's path
 * goes through serve_page_path, which finds and decompresses the asset, and the result becomes a
 * response with status, reason phrase and MIME type. Only the assets pointer is kept, as user data
 * with no destroy function, so the assets must outlive every request on the context.
 */
#include "shell/scheme.h"

#include "common/log.h"
#include "shell/app.h"

namespace mx::shell {

// An empty path or "/" is served as "/index.html", and its MIME type comes from that rewritten
// path. An unknown path gets 404. A file that fails to decompress is logged and answered with 500,
// so a corrupt file is told apart from a missing one.
PageResponse serve_page_path(const EmbeddedAssets& assets, std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    const AssetFile* f = find_asset(assets, path);
    if (!f) return {404, "text/plain; charset=utf-8", "not found"};
    auto bytes = decompress_asset(*f);
    if (!bytes) {
        log_line(bytes.error());
        return {500, "text/plain; charset=utf-8", "corrupt page file"};
    }
    return {200, std::string(mime_type_for(path)), std::move(bytes).value()};
}

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const EmbeddedAssets*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse r;
    // Any exception becomes a 500 here, so none crosses the C callback boundary into WebKit.
    try {
        r = serve_page_path(*assets, path ? path : "");
    } catch (...) {
        r = {500, "text/plain; charset=utf-8", "internal error"};
    }
    // The body goes on the heap because the memory stream reads its bytes without copying them
    // (its free function does nothing). The string is deleted when the stream drops its "body"
    // data, so the bytes live exactly as long as the stream, after this function's unrefs too.
    auto* body = new std::string(std::move(r.body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", body,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    // The reason phrase follows the status: 200 gives "OK", 404 gives "Not Found", and anything
    // else gives "Internal Server Error".
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status),
                                          r.status == 200   ? "OK"
                                          : r.status == 404 ? "Not Found"
                                                            : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // These unrefs drop only this function's own references, which are no longer needed once the
    // request is finished.
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets* assets) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_request,
                                           const_cast<EmbeddedAssets*>(assets), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);
}

}  // namespace mx::shell
