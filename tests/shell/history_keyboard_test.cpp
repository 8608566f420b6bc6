// The history tab of the product page in WebKitGTK, the engine users have, from the keyboard and
// as a screen reader finds it: the keys go through XTest on an X server of the test's own, as a
// person presses them, and the focus and the names are read from the accessibility tree on a
// session bus of the test's own (murmelix_atspi_probe, a process of its own). The rows are the
// program's own database rows, listed by its own commands.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accessibility_tree.h"
#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"
#include "test_support.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;

constexpr int kStored = 65;  // two full pages and part of a third
// A row whose stored time is not a date, on the second page.
constexpr int kUndated = 20;

Display* xdpy() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A key held a moment as a person presses it.
void press(KeySym sym, std::vector<KeySym> mods = {}) {
    const auto key = [](KeySym s, bool down) {
        XTestFakeKeyEvent(xdpy(), XKeysymToKeycode(xdpy(), s), down, CurrentTime);
        XSync(xdpy(), False);
    };
    for (KeySym m : mods) key(m, true);
    key(sym, true);
    pump_for(40ms);
    key(sym, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) key(*it, false);
}

WebKitWebView* view() { return shell::web_view_for("settings"); }

json page(const std::string& body) { return page_value("settings", body); }

// The page's drawn rows in order: their ids and what each shows (time, then text).
struct Row {
    long id;
    std::string shown;
};
std::vector<Row> rows() {
    std::vector<Row> out;
    const json r = page(
        "return [...document.querySelectorAll('[data-testid=history-entry]')].map((li) => "
        "[Number(li.dataset.entryId), [li.querySelector('[data-testid=entry-time]').textContent, "
        "li.querySelector('[data-testid=entry-text]').textContent].filter(Boolean).join(' ')]);");
    if (!r.is_array()) return out;
    for (const auto& row : r) out.push_back({row[0].get<long>(), row[1].get<std::string>()});
    return out;
}

// The entry the page's focus is in, and the focused element's test id (or tag name).
json dom_focus() {
    return page(
        "const el = document.activeElement; return [Number(el?.closest('[data-entry-id]')"
        "?.dataset.entryId ?? 0), el?.dataset.testid ?? el?.tagName ?? null];");
}

// The focused object of the tree: a list item named `item`, or an object named `name` in it.
bool focus_on_item(const json& t, const std::string& item) {
    return t["focus"].is_object() && t["focus"]["role"] == "list item" &&
           t["focus"]["name"] == item;
}
bool focus_in_item(const json& t, const std::string& name, const std::string& item) {
    return t["focus"].is_object() && t["focus"]["name"] == name && t["focus"]["item"] == item;
}

// The stored history: "dictation 1" to "dictation 65", a minute apart, newest last; the ids of
// each number's row.
std::map<int, long> store_rows() {
    std::map<int, long> ids;
    auto db = try_init_database();
    EXPECT_TRUE(db) << db.error();
    if (!db) return ids;
    EXPECT_TRUE(set_setting(**db, "onboarding_complete", "true"));
    EXPECT_TRUE(set_setting(**db, "autostart_initialized", "true"));
    auto conn = (*db)->conn.lock();
    EXPECT_TRUE(conn);
    if (!conn) return ids;
    EXPECT_TRUE(sqlite::execute(**conn, "DELETE FROM history"));
    for (int n = 1; n <= kStored; ++n) {
        const std::string text = "dictation " + std::to_string(n);
        const std::string age = std::to_string(n - kStored) + " minutes";
        auto done = sqlite::execute(**conn,
                                    "INSERT INTO history (raw_text, audio_path, created_at) VALUES "
                                    "(?1, 'a.opus', CASE WHEN ?3 THEN 'not a date' ELSE "
                                    "datetime('now', ?2) END)",
                                    {text, age, std::int64_t{n == kUndated}});
        EXPECT_TRUE(done) << done.error();
        ids[n] = sqlite::last_insert_rowid(**conn);
    }
    return ids;
}

class HistoryKeyboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        ASSERT_TRUE(start_private_bus());
        // The test environment keeps the programs it runs off the accessibility bus.
        ::unsetenv("NO_AT_BRIDGE");
        start_test_app();
        GtkWindow* w = shell::gtk_window_for("settings");
        gtk_window_resize(w, 720, 500);
        show_settings_with_keyboard();
    }

    static void TearDownTestSuite() {
        webkit_web_view_load_uri(view(), "murmelix-app://localhost/index.html");
        ASSERT_TRUE(wait_for_test_page("settings"));
    }

    // The stored rows anew and the product page loaded afresh, on the history tab with its
    // first page drawn.
    void SetUp() override {
        ids_ = store_rows();
        // The page before is marked, so that only the new one counts.
        page("window.oldPage = true; return true;");
        webkit_web_view_load_uri(view(), "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(pump_until([] {
            return page_js("settings",
                           "const b = !window.oldPage && "
                           "document.querySelector('nav button[data-tab-id=history]');"
                           "b?.click(); return !!b;",
                           kPollJs) == "true";
        })) << "the settings page did not come up";
        ASSERT_TRUE(pump_until([] { return rows().size() == 30; })) << "no first page";
    }

    long id(int n) const { return ids_.at(n); }

    std::string entry(int n) const { return "[data-entry-id=\"" + std::to_string(id(n)) + "\"]"; }

    bool drawn(int n) const {
        return page("return !!document.querySelector('" + entry(n) + "');") == json(true);
    }

    // What the row of "dictation n" shows.
    std::string shown(int n) const {
        for (const Row& r : rows())
            if (r.id == id(n)) return r.shown;
        return "<dictation " + std::to_string(n) + " not drawn>";
    }

    // Focuses an element of the page as Tab would, the pointer off the page; in the middle of
    // the list's view, where its menu has room.
    static void focus(const std::string& selector) {
        XTestFakeMotionEvent(xdpy(), -1, 0, 0, CurrentTime);
        ASSERT_EQ(page("const el = document.querySelector('" + selector +
                       "'); el?.scrollIntoView({ block: 'center' }); el?.focus(); "
                       "return document.activeElement === el;"),
                  json(true))
            << selector;
    }

    // Waits until the page's focus is on `testid` in the row of "dictation n".
    bool focus_is(int n, const char* testid) const {
        const json want = json::array({id(n), testid});
        json seen;
        const bool ok = pump_until([&] { return (seen = dom_focus()) == want; });
        EXPECT_TRUE(ok) << "the focus is on " << seen.dump() << ", not on " << want.dump();
        return ok;
    }

    // Load more pressed with the pointer, the focus elsewhere, until its page is in.
    static void click_load_more() {
        const json runs = page("return document.querySelectorAll('[data-run]').length;");
        page("document.querySelector('[data-testid=load-more]').click(); return true;");
        ASSERT_TRUE(pump_until([&] {
            return page("return document.querySelectorAll('[data-run]').length > " + runs.dump() +
                        " && document.querySelector('[data-testid=load-more]')?.textContent "
                        "!== '…';") == json(true);
        })) << "the next page did not come";
    }

    // Deletes "dictation n" through its More menu, from the keyboard.
    void delete_entry(int n) const {
        focus(entry(n) + " [data-testid=entry-menu-button]");
        press(XK_Return);
        ASSERT_TRUE(pump_until([] {
            return page("return document.activeElement?.dataset.testid;") == "entry-retry";
        })) << "the menu did not take the focus";
        press(XK_End);
        press(XK_Return);
        ASSERT_TRUE(pump_until([&] { return !drawn(n); })) << "dictation " << n << " stays";
    }

    std::map<int, long> ids_;
};

TEST_F(HistoryKeyboardTest, LoadMoreFromTheKeyboardGoesOnAtTheFirstNewEntry) {
    // The first new entry of each page: dictation 35 on the second, dictation 5 on the last,
    // where the button goes.
    for (int first_new : {35, 5}) {
        SCOPED_TRACE("the page from dictation " + std::to_string(first_new));
        focus("[data-testid=load-more]");
        press(XK_Return);
        ASSERT_TRUE(focus_is(first_new, "history-entry"));
        const std::string name = shown(first_new);
        accessibility_tree_when([&](const json& t) { return focus_on_item(t, name); },
                                "the first new entry has no focus in the tree");

        // Tab goes on within that entry, not to the sidebar.
        press(XK_Tab);
        EXPECT_TRUE(focus_is(first_new, "entry-copy"));
        accessibility_tree_when([&](const json& t) { return focus_in_item(t, "Copy", name); },
                                "Tab did not reach the new entry's Copy button");
    }
    EXPECT_EQ(page("return !!document.querySelector('[data-testid=load-more]');"), json(false));
}

TEST_F(HistoryKeyboardTest, DeleteFromTheMenuGoesOnAtTheNextEntryOrThePreviousOne) {
    click_load_more();
    struct Case {
        int deleted, then;
    };
    // Within the first run; its last entry, the next one in the run after it; the entry before
    // the one without a date, which has a heading of its own; the last one loaded (more to load).
    for (const Case c : {Case{55, 54}, Case{36, 35}, Case{21, kUndated}, Case{6, 7}}) {
        SCOPED_TRACE("deleted dictation " + std::to_string(c.deleted));
        delete_entry(c.deleted);
        ASSERT_TRUE(focus_is(c.then, "history-entry"));
        // Read once it has the focus: before the delete the entry may lie outside the rows
        // drawn, as it did on a loaded machine.
        const std::string name = shown(c.then);
        accessibility_tree_when([&](const json& t) { return focus_on_item(t, name); },
                                "the entry after the deleted one has no focus in the tree");
        press(XK_Tab);
        EXPECT_TRUE(focus_is(c.then, "entry-copy"));
    }
}

TEST_F(HistoryKeyboardTest, EveryDrawnRowHasItsName) {
    click_load_more();
    // Rows of the second page drawn below the list's view, where the browser skips their run.
    ASSERT_TRUE(pump_until([] {
        return page(
                   "const list = document.querySelector('[data-testid=history-list]')"
                   ".getBoundingClientRect(); return [...document.querySelectorAll("
                   "'[data-testid=history-entry]')].some((li) => li.getBoundingClientRect().top"
                   " > list.bottom);") == json(true);
    })) << "no row is drawn out of view";
    std::vector<std::string> want, names;
    accessibility_tree_when(
        [&](const json& t) {
            want.clear();
            names.clear();
            for (const Row& r : rows()) want.push_back(r.shown);
            for (const auto& item : t["items"]) names.push_back(item["name"].get<std::string>());
            return names == want;
        },
        "a drawn row has another name in the tree");
    EXPECT_EQ(names, want);
    EXPECT_GT(want.size(), 30u);
}

}  // namespace
}  // namespace mx::test
