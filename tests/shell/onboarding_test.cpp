// The first-run walk of the product page in WebKitGTK, the engine users have: the mouse and the
// keys go through XTest on an X server of the test's own, as a person uses them, and what the
// page stored is read from the settings table.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "common/json.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "harness.h"
#include "page_input.h"
#include "private_servers.h"
#include "shell/gtk_windows.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace mx::test {
namespace {

using namespace std::chrono_literals;

Display* xdpy() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A key held a moment, as a person presses it.
void press(KeySym sym) {
    XTestFakeKeyEvent(xdpy(), XKeysymToKeycode(xdpy(), sym), True, CurrentTime);
    XSync(xdpy(), False);
    pump_for(60ms);
    XTestFakeKeyEvent(xdpy(), XKeysymToKeycode(xdpy(), sym), False, CurrentTime);
    XSync(xdpy(), False);
}

WebKitWebView* view() { return shell::web_view_for("settings"); }

std::string js(const std::string& body) { return page_js("settings", body, kPollJs); }

std::string step() {
    return js(
        "return document.querySelector('[data-onboarding-step]')?.dataset.onboardingStep ?? '';");
}

bool step_is(const std::string& id) {
    return pump_until([&] { return step() == "\"" + id + "\""; });
}

// The first of the step's `selector` that shows `text`, in page terms.
std::string element_js(const std::string& selector, const std::string& text) {
    return "[...document.querySelectorAll(" + dump_json(json(selector)) +
           ")].find((e) => e.textContent.includes(" + dump_json(json(text)) + "))";
}

void click(const std::string& element) { click_element("settings", element); }

// Whether a list the page opened (a select's popup, a window of this process) is on screen.
bool list_open() {
    GList* all = gtk_window_list_toplevels();
    bool open = false;
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        open |= gtk_window_get_window_type(w) == GTK_WINDOW_POPUP &&
                gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_TOOLTIP &&
                gtk_widget_get_mapped(GTK_WIDGET(w));
    }
    g_list_free(all);
    return open;
}

// The key presses GTK has handed the settings window's web view, which passes each on to its page
// in order.
int g_view_presses = 0;
gboolean count_press(GtkWidget*, GdkEventKey*, gpointer) {
    ++g_view_presses;
    return FALSE;
}

void store(const char* key, const char* value) {
    auto db = try_init_database();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(set_setting(**db, key, value));
}

class OnboardingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        start_test_app();
        ASSERT_NO_FATAL_FAILURE(show_settings_with_keyboard());
        g_signal_connect(view(), "key-press-event", G_CALLBACK(count_press), nullptr);
    }

    // The product page loaded afresh on a first run, walked to the language step; signed in
    // already, so the sign-in step moves on by itself.
    static void walk_to_the_language_step() {
        store("onboarding_complete", "false");
        store("auth_token", "tok-walk");
        webkit_web_view_load_uri(view(), "murmelix-app://localhost/product-index.html");
        ASSERT_TRUE(step_is("welcome"));
        for (const char* at : {"welcome", "permissions", "mode", "hotkey"}) {
            ASSERT_TRUE(step_is(at));
            ASSERT_NO_FATAL_FAILURE(click(element_js("[data-main-button]", "")));
        }
        ASSERT_TRUE(step_is("input_language"));
    }
};

// A language chosen from the keyboard, then a click on Next, which moves on at once: from the
// focused drop-down (Down chooses, Return is pressed to be done), and in its open list (Down to
// a language past the group's line, Return chooses and closes the list).
TEST_F(OnboardingTest, NextTakesTheFirstClickAfterALanguageChosenWithTheKeyboard) {
    const std::string select = "document.querySelector('[data-onboarding-step] select')";
    struct Case {
        const char* name;
        bool open_list;
        int downs;
    };
    for (const Case& c : {Case{"focused drop-down", false, 1}, Case{"open list", true, 2}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(walk_to_the_language_step());
        if (c.open_list) {
            ASSERT_NO_FATAL_FAILURE(click(select));
            ASSERT_TRUE(pump_until(list_open)) << "the language list did not open";
        } else {
            press(XK_Tab);
            ASSERT_TRUE(pump_until([&] {
                return js("return document.activeElement === " + select + ";") == "true";
            })) << "Tab did not reach the drop-down";
        }
        const int presses = g_view_presses;
        for (int i = 0; i < c.downs; ++i) press(XK_Down);
        press(XK_Return);
        if (c.open_list) {
            ASSERT_TRUE(pump_until([] { return !list_open(); })) << "the list stayed open";
        } else {
            // The page has had both keys once a script sent after them has answered: whatever
            // they asked of the window is done by then.
            ASSERT_TRUE(pump_until([&] { return g_view_presses == presses + 2; }))
                << "the keys did not reach the page";
            js("return 0;");
        }
        ASSERT_EQ(js("return " + select + ".value;"), "\"en\"") << "English was not chosen";
        const bool open_before = list_open();
        ASSERT_NO_FATAL_FAILURE(click(element_js("[data-main-button]", "Next")));
        EXPECT_TRUE(pump_until([] { return step() == "\"done\""; }, 5s))
            << "the first click on Next did nothing: " << step()
            << (open_before ? " (the language list was open)" : "");
    }
}

}  // namespace
}  // namespace mx::test
