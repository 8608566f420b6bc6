/*
 * Decides whether a page may call a shell command or open a URL by matching the access table's
 * glob patterns. resolve_access looks at the command's denied grants first and its allowed ones
 * second, so any denial wins over every allowance. A grant applies only when its local flag equals
 * the origin's, its URL pattern matches a remote origin, and one of its webview or window patterns
 * matches the caller. check_open_url reads the "opener" global scope in the same deny-before-allow
 * order.
 */
#include "shell/acl.h"

#include <fmt/format.h>

namespace mx::shell {

// Greedy match with backtracking: on a mismatch it returns to the last '*' and lets it take one
// more character. For "a*c" against "abc", 'a' matches, '*' sets star=1 and mark=1, 'c' fails on
// 'b', the star then takes 'b' (pi=2, ti=2), and 'c' matches.
bool glob_match(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

namespace {

bool grant_applies(const CommandGrant& g, std::string_view window, std::string_view webview,
                   const Origin& origin) {
    // A local grant never applies to a remote page, nor a remote grant to a local one; the URL
    // pattern is checked for remote grants only.
    if (g.local != origin.local) return false;
    if (!g.local && !glob_match(g.remote_url_pattern, origin.url)) return false;
    // A match on either a webview or a window pattern is enough; a grant whose two lists are empty
    // never applies.
    for (const auto& w : g.webviews)
        if (glob_match(w, webview)) return true;
    for (const auto& w : g.windows)
        if (glob_match(w, window)) return true;
    return false;
}

std::vector<const CommandGrant*> applying(
    const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view command,
    std::string_view window, std::string_view webview, const Origin& origin) {
    std::vector<const CommandGrant*> out;
    auto it = map.find(std::string(command));
    if (it == map.end()) return out;
    for (const auto& g : it->second)
        if (grant_applies(g, window, webview, origin)) out.push_back(&g);
    return out;
}

}  // namespace

std::optional<std::vector<const CommandGrant*>> resolve_access(const AccessTable& table,
                                                               std::string_view command,
                                                               std::string_view window_label,
                                                               std::string_view webview_label,
                                                               const Origin& origin) {
    // One applying denied grant refuses the call, whatever the allowed grants say.
    if (!applying(table.denied, command, window_label, webview_label, origin).empty())
        return std::nullopt;
    auto grants = applying(table.allowed, command, window_label, webview_label, origin);
    if (grants.empty()) return std::nullopt;
    return grants;
}

std::string not_allowed_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::optional<std::string> check_open_url(const AccessTable& table, std::string_view url,
                                          bool names_program) {
    auto refused = fmt::format("Not allowed to open url {}", url);
    // A URL that names a program is refused before any scope is read.
    if (names_program) return refused;
    auto it = table.global_scopes.find("opener");
    if (it == table.global_scopes.end()) return refused;
    auto matches = [&](const std::vector<ordered_json>& list) {
        for (const auto& entry : list) {
            // Entries that are not objects, or that carry an "app" key, are skipped; only string
            // "url" patterns count.
            if (!entry.is_object() || entry.contains("app")) continue;
            auto u = entry.find("url");
            if (u != entry.end() && u->is_string() && glob_match(u->get<std::string>(), url))
                return true;
        }
        return false;
    };
    // A deny match refuses even an allowed URL, and a URL that matches no allow entry is refused
    // too.
    if (matches(it->second.deny) || !matches(it->second.allow)) return refused;
    return std::nullopt;
}

}  // namespace mx::shell
