// Which shell commands a page may call: the access table looked up by command name, the
// calling window and the page's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.h"

namespace mx::shell {

struct Origin {
    bool local = false;  // one of our own embedded pages, in the top frame
    std::string url;     // the page's address
};

// Glob over the whole text: '*' matches any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants of `command` that apply, or none when the call is not allowed.
std::optional<std::vector<const CommandGrant*>> resolve_access(const AccessTable& table,
                                                               std::string_view command,
                                                               std::string_view window_label,
                                                               std::string_view webview_label,
                                                               const Origin& origin);

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);
// "Command {} not found"
std::string not_found_text(std::string_view command);

// The opener's scope: none when `url` may be opened, else "Not allowed to open url {url}".
std::optional<std::string> check_open_url(const AccessTable& table, std::string_view url,
                                          bool names_program);

}  // namespace mx::shell
