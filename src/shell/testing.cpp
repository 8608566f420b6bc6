/*
 * Gives test builds their own versions of the switches. Navigation is allowed to the prefixes that
 * tests register, update feeds may come over loopback http, and the first reload pause can be
 * shortened. One mutex guards the prefix list and the pause, and two helpers reach the shell's
 * windows by label.
 */
#include "shell/testing.h"

#include <webkit2/webkit2.h>

#include <mutex>
#include <vector>

#include "shell/gtk_windows.h"
#include "shell/page_window.h"

namespace mx::shell::testing {
namespace {
std::mutex g_m;
std::vector<std::string> g_prefixes;
std::optional<std::chrono::milliseconds> g_first_page_pause;
}  // namespace

bool navigation_allowed(std::string_view uri) {
    std::lock_guard<std::mutex> g(g_m);
    for (const auto& p : g_prefixes)
        if (uri.substr(0, p.size()) == p) return true;
    return false;
}

// The stand-in service of the tests answers on the loopback address.
bool loopback_update_feeds() { return true; }

std::chrono::milliseconds first_page_pause(std::chrono::milliseconds program) {
    std::lock_guard<std::mutex> g(g_m);
    return g_first_page_pause.value_or(program);
}

void set_first_page_pause(std::optional<std::chrono::milliseconds> pause) {
    std::lock_guard<std::mutex> g(g_m);
    g_first_page_pause = pause;
}

void allow_navigation(std::string prefix) {
    std::lock_guard<std::mutex> g(g_m);
    g_prefixes.push_back(std::move(prefix));
}

void load_uri(std::string_view label, const std::string& uri) {
    if (auto* v = web_view_for(label)) webkit_web_view_load_uri(v, uri.c_str());
}

std::vector<std::chrono::steady_clock::time_point> page_loads_after_ends(std::string_view label) {
    const PageWindow* w = find_window(label);
    return w ? w->reloads : std::vector<std::chrono::steady_clock::time_point>{};
}

}  // namespace mx::shell::testing
