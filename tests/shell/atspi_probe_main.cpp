// What a screen reader finds in a process's web pages, read over the accessibility bus as one
// reads it: the list items of every page with their names, every object that has a name or a
// description (with the text of each heading, which a reader says as it is), and the object that
// has the focus with the list item it is in. It runs as a process of its own, since the tree is
// asked of the process under test, whose main loop has to answer. Usage: murmelix_atspi_probe PID;
// one JSON line on standard output, or the reason it could not read the tree on standard error
// (exit 1).
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::ordered_json;

std::string text_of(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

struct Walk {
    ordered_json items = ordered_json::array();
    ordered_json named = ordered_json::array();
    ordered_json focus = nullptr;
    int documents = 0;
};

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool has = set && atspi_state_set_contains(set, state);
    if (set) g_object_unref(set);
    return has;
}

// `item` is the name of the list item the object is in, `in_page` whether it is in a web page.
void walk(AtspiAccessible* a, const ordered_json& item, bool in_page, Walk& out, int depth) {
    if (depth > 64) return;
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    const std::string name = text_of(atspi_accessible_get_name(a, nullptr));
    ordered_json inside = item;
    if (role == ATSPI_ROLE_DOCUMENT_WEB) {
        in_page = true;
        ++out.documents;
    }
    if (in_page && role == ATSPI_ROLE_LIST_ITEM) {
        inside = name;
        out.items.push_back({{"name", name}, {"focused", has_state(a, ATSPI_STATE_FOCUSED)}});
    }
    if (in_page && role == ATSPI_ROLE_HEADING) {
        std::string text;
        if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
            text = text_of(atspi_text_get_text(t, 0, -1, nullptr));
            g_object_unref(t);
        }
        out.named.push_back({{"role", "heading"}, {"name", name}, {"text", text}});
    } else if (in_page) {
        // A tooltip beside a name is said as the object's description.
        const std::string about = text_of(atspi_accessible_get_description(a, nullptr));
        if (!name.empty() || !about.empty())
            out.named.push_back({{"role", text_of(atspi_accessible_get_role_name(a, nullptr))},
                                 {"name", name},
                                 {"description", about}});
    }
    if (in_page && has_state(a, ATSPI_STATE_FOCUSED))
        out.focus = {{"role", text_of(atspi_accessible_get_role_name(a, nullptr))},
                     {"name", name},
                     {"item", inside}};
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        walk(child, inside, in_page, out, depth + 1);
        g_object_unref(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: murmelix_atspi_probe PID\n");
        return 2;
    }
    const long pid = std::strtol(argv[1], nullptr, 10);
    if (atspi_init() < 0) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint apps = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (gint i = 0; i < apps; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
            Walk out;
            walk(app, nullptr, false, out, 0);
            g_object_unref(app);
            const ordered_json answer = {{"documents", out.documents},
                                         {"items", out.items},
                                         {"named", out.named},
                                         {"focus", out.focus}};
            std::fprintf(
                stderr, "tree %s\n",
                answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
            return 0;
        }
        g_object_unref(app);
    }
    std::fprintf(stderr, "process %ld is not on the accessibility bus (%d applications)\n", pid,
                 apps);
    return 1;
}
