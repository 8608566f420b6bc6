// The opener in the real shell on a desktop that has no handler for web addresses (the test
// environment's, whatever the machine has installed): the desktop's refusal is the call's answer,
// and the product's settings page then shows the sign-in address to open by hand, in the
// first-run walk and in the main view's sidebar, and that the service is out of reach (the
// test's network has only the loopback interface).
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "harness.h"
#include "shell/gtk_windows.h"
#include "test_support.h"

namespace mx::test {
namespace {

class OpenerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_test_app(); }

    // Loads one of the product's documents into the settings window.
    static void load_product_page() {
        webkit_web_view_load_uri(shell::web_view_for("settings"),
                                 "murmelix-app://localhost/product-index.html");
    }

    static bool page_shows(const std::string& selector) {
        return pump_until([&] {
            return page_js("settings",
                           "return !!document.querySelector(" + dump_json(json(selector)) + ");",
                           kPollJs) == "true";
        });
    }

    // Clicks the first button whose text contains `text`; false when there is none yet.
    static bool click_button(const std::string& text) {
        return pump_until([&] {
            return page_js("settings",
                           "const b = [...document.querySelectorAll('button')].find("
                           "(b) => b.textContent.includes(" +
                               dump_json(json(text)) +
                               ") && !b.disabled); if (b) b.click(); return !!b;",
                           kPollJs) == "true";
        });
    }
};

TEST_F(OpenerTest, AnAddressNoApplicationOpensIsRefusedWithTheDesktopsReason) {
    const json r = json::parse(page_js(
        "settings",
        R"(return await t.invoke("plugin:opener|open_url", {url: "https://example.com/x"});)"));
    EXPECT_EQ(r["ok"], false) << r;
    const std::string text = r["value"].is_string() ? r["value"].get<std::string>() : r.dump();
    EXPECT_EQ(text.rfind("could not open https://example.com/x: ", 0), 0u) << text;
}

TEST_F(OpenerTest, TheSignInStepAndTheSidebarShowTheAddressToOpenByHandAndTheServiceOutOfReach) {
    load_product_page();
    ASSERT_TRUE(click_button("Get Started"));
    ASSERT_TRUE(click_button("Sign in with browser"));
    ASSERT_TRUE(page_shows("[data-testid=signin-unopened]"))
        << "the walk kept waiting for a browser that never opened";
    // The page polls the built-in service, out of reach from the test's network: it says so.
    EXPECT_TRUE(page_shows("[data-testid=signin-problem][data-problem=unreachable]"))
        << "the walk did not say that the service is out of reach";
    const std::string address =
        page_js("settings",
                "return document.querySelector('input[aria-label=\"Sign-in address\"]').value;");
    EXPECT_NE(address.find("/auth/signin"), std::string::npos) << address;
    // The button is offered again, not left waiting.
    EXPECT_EQ(page_js("settings",
                      "return [...document.querySelectorAll('button')].some("
                      "(b) => b.textContent.includes('Sign in with browser') && !b.disabled);"),
              "true");

    // The main view: the account tab, signed out, and the sidebar's sign-in.
    const json stored = json::parse(page_js(
        "recorder",
        R"(return await t.invoke("set_setting", {key: "onboarding_complete", value: "true"});)"));
    ASSERT_EQ(stored["ok"], true) << stored;
    load_product_page();
    ASSERT_TRUE(page_shows("nav"));
    ASSERT_TRUE(click_button("Account"));
    ASSERT_TRUE(page_shows("main[data-tab=account]"));
    ASSERT_TRUE(click_button("Sign in"));
    ASSERT_TRUE(page_shows("[data-testid=sidebar-unopened]"))
        << "the sidebar kept waiting for a browser that never opened";
    EXPECT_EQ(page_js("settings",
                      "return document.querySelector('[data-testid=sidebar-unopened] "
                      "button').textContent;"),
              "\"Copy sign-in address\"");
    EXPECT_TRUE(page_shows("aside [data-testid=signin-problem][data-problem=unreachable]"));
    EXPECT_TRUE(page_shows("main [data-testid=signin-problem][data-problem=unreachable]"));
}

}  // namespace
}  // namespace mx::test
