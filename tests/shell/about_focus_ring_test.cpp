// Every stop of the About tab's Tab order shows where the focus is: the product's settings page in
// WebKitGTK, the keys pressed through XTest on an X server of the test's own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "harness.h"
#include "keyboard.h"
#include "page_input.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

json page(const std::string& body) { return page_value("settings", body); }

// The focused element: what it is, and how its focus is drawn.
const char* kFocus = R"(
  const el = document.activeElement;
  if (!el || el === document.body) return {name: 'nothing'};
  const cs = getComputedStyle(el);
  return {
    name: el.tagName + ' ' + (el.getAttribute('aria-label') ?? el.dataset.tabId ?? el.textContent.trim().slice(0, 30)),
    focusVisible: el.matches(':focus-visible'),
    outline: cs.outlineStyle + ' ' + cs.outlineWidth + ' ' + cs.outlineColor + ' ' + cs.outlineOffset,
    shadow: cs.boxShadow,
    clippedBy: (() => {
      const r = el.getBoundingClientRect(), pad = parseFloat(cs.outlineOffset) + (cs.outlineStyle === 'auto' ? 3 : parseFloat(cs.outlineWidth));
      for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const c = a.getBoundingClientRect();
        if (r.left - pad < c.left || r.right + pad > c.right || r.top - pad < c.top || r.bottom + pad > c.bottom)
          return a.tagName + '.' + a.className.slice(0, 40);
      }
      return null;
    })(),
  };)";

class AboutFocusRingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(start_with_product_settings()); }
};

// Tab from the About tab's button in the sidebar round the page's whole order, and Shift+Tab
// from its first stop: each stop is an element with its ring drawn whole.
TEST_F(AboutFocusRingTest, EveryStopShowsWhereTheFocusIs) {
    ASSERT_EQ(page("const b = document.querySelector('nav button[data-tab-id=about]'); b.focus(); "
                   "return document.activeElement === b;"),
              json(true));
    ASSERT_TRUE(press({.key = "Return"}));
    ASSERT_TRUE(pump_until([] {
        return page("return document.querySelector('main[data-tab=about] button') !== null;") ==
               json(true);
    })) << "the About tab is not shown";
    const auto step = [](const std::string& from, bool back) {
        EXPECT_TRUE(press(
            {.modifiers = back ? std::vector<std::string>{"shift"} : std::vector<std::string>{},
             .key = "Tab"}));
        json now;
        EXPECT_TRUE(pump_until([&] { return (now = page(kFocus))["name"] != from; }))
            << "Tab did not move the focus from " << from;
        EXPECT_EQ(now["focusVisible"], json(true)) << now.dump();
        EXPECT_NE(now.value("outline", "none").rfind("none", 0), 0u) << now.dump();
        EXPECT_EQ(now["clippedBy"], json(nullptr)) << now.dump();
        return now.value("name", std::string("?"));
    };
    std::vector<std::string> stops{"BUTTON about"};
    while (stops.size() < 30) {
        stops.push_back(step(stops.back(), false));
        if (stops.back() == "BUTTON about") break;
    }
    ASSERT_EQ(stops.back(), "BUTTON about") << "the order did not come round";
    EXPECT_EQ(stops[stops.size() - 6], "BUTTON Contact Support →");
    EXPECT_EQ(stops[stops.size() - 5], "BUTTON settings");

    // Shift+Tab before the first stop goes round to the last.
    ASSERT_EQ(page("document.querySelector('nav button[data-tab-id=settings]').focus(); return "
                   "true;"),
              json(true));
    EXPECT_EQ(step("BUTTON settings", true), "BUTTON Contact Support →");
}

}  // namespace
}  // namespace mx::test
