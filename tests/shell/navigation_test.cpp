// What the windows show of a navigation, decided without a window; and that this binary, linked
// as the program is (without the shell's test object), has every test switch off.
#include <gtest/gtest.h>

#include <string>

#include "shell/test_switches.h"
#include "shell/updater_service.h"
#include "shell/web_window.h"

namespace mx::test {
namespace {

using shell::Navigation;

TEST(NavigationPolicy, OnlyOurPagesAreShownAndLinksOutGoToTheDesktop) {
    struct Case {
        std::string uri;
        bool new_window, with_modifier;
        Navigation expected;
    };
    const Case cases[] = {
        {"murmelix-app://localhost/index.html", false, false, Navigation::show},
        {"murmelix-app://localhost/recorder.html#x", false, true, Navigation::show},
        {"about:blank", false, false, Navigation::show},
        {"murmelix-app://localhost/index.html", true, false, Navigation::refuse},
        {"murmelix-app://localhost.example/index.html", false, false, Navigation::refuse},
        {"murmelix-app://localhost", false, false, Navigation::refuse},
        {"http://127.0.0.1:8080/", false, false, Navigation::refuse},
        {"https://example.com/", false, false, Navigation::refuse},
        {"file:///etc/hostname", false, false, Navigation::refuse},
        {"data:text/html,<p>x</p>", false, false, Navigation::refuse},
        {"javascript:alert(1)", false, false, Navigation::refuse},
        {"https://example.com/", true, false, Navigation::open_outside},
        {"HTTPS://example.com/", false, true, Navigation::open_outside},
        {"mailto:a@example.com", false, true, Navigation::open_outside},
        {"tel:123", true, false, Navigation::open_outside},
        {"file:///etc/hostname", true, false, Navigation::refuse},
        {"murmelix://x", true, true, Navigation::refuse},
    };
    for (const auto& c : cases) {
        // The trace names the URI and its flags, so a failing row can be told apart from the
        // others.
        SCOPED_TRACE(c.uri + (c.new_window ? " new window" : "") +
                     (c.with_modifier ? " with modifier" : ""));
        EXPECT_EQ(shell::decide_navigation(c.uri, c.new_window, c.with_modifier), c.expected);
    }
}

// The switches read as off because this binary lacks the shell's test object.
TEST(TestSwitches, AreOffInTheProgram) {
    EXPECT_FALSE(shell::testing::navigation_allowed("http://127.0.0.1:8080/"));
    EXPECT_FALSE(shell::testing::loopback_update_feeds());
    // The loopback feed is refused while the https one passes, so the updater's own URL check
    // still runs with the switches off.
    EXPECT_FALSE(shell::allowed_update_url("http://127.0.0.1:8080/version.json"));
    EXPECT_TRUE(shell::allowed_update_url("https://example.com/version.json"));
}

}  // namespace
}  // namespace mx::test
