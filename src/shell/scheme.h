// Serves the embedded page files under our own scheme (secure, CORS-enabled).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/assets.h"

namespace mx::shell {

struct PageResponse {
    int status = 200;
    std::string mime;
    std::string body;
};

// What a request for `path` ("/index.html") is answered with: the file, or 404.
PageResponse serve_page_path(const EmbeddedAssets& assets, std::string_view path);

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets* assets);

}  // namespace mx::shell
