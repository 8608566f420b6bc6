// Handing a clipboard to the display's clipboard manager as a program that ends does, on an X
// server and a session bus of the test's own: Xfce's settings daemon stores every target, a
// large image too (sent in pieces); xfce4-clipman, which never answers a store, holds the
// conversation up only for its bound; without a manager nothing waits.
#include "shell/clipboard_store.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "clipboard.h"
#include "clipboard_manager.h"
#include "main_loop.h"
#include "private_servers.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;
using shell::SelectionTarget;
using shell::StoreOutcome;

class ClipboardStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("800x600x24")) << "Xvfb did not start";
        ASSERT_TRUE(start_private_bus()) << "dbus-daemon did not start";
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    // The conversation serves the manager's requests itself: the test's loop need not turn.
    static StoreOutcome store(const std::vector<SelectionTarget>& targets,
                              std::chrono::milliseconds bound) {
        return shell::store_with_clipboard_manager(std::getenv("DISPLAY"), targets, bound);
    }
};

std::map<std::string, std::string> as_contents(const std::vector<SelectionTarget>& targets) {
    std::map<std::string, std::string> out;
    for (const auto& t : targets) out[t.name] = t.bytes;
    return out;
}

TEST_F(ClipboardStore, XfcesSettingsDaemonKeepsEveryTargetAfterTheProgramHasEnded) {
    ClipboardManager manager(ManagerKind::xfsettingsd);
    ASSERT_TRUE(manager.started()) << "xfsettingsd did not start as the clipboard manager";
    std::string image(3 << 20, '\0');  // far more than one request holds
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 4096);
    const std::vector<SelectionTarget> cases[] = {
        {{"UTF8_STRING", "UTF8_STRING", 8, "Grüße — naïve"},
         {"text/html", "text/html", 8, "<b>Grüße</b> — naïve"}},
        {{"image/png", "image/png", 8, image}},
    };
    for (const auto& targets : cases) {
        SCOPED_TRACE(targets.front().name);
        EXPECT_EQ(store(targets, 10s), StoreOutcome::stored);
        // The window that offered them went with the conversation's connection.
        std::map<std::string, std::string> kept;
        EXPECT_TRUE(
            pump_until([&] { return (kept = clipboard_contents()) == as_contents(targets); }, 10s))
            << kept.size() << " targets kept";
        clear_clipboard_owner();
    }
    EXPECT_TRUE(manager.running());
}

TEST_F(ClipboardStore, AManagerThatNeverAnswersHoldsTheQuitUpOnlyForTheBound) {
    ClipboardManager manager(ManagerKind::clipman);
    ASSERT_TRUE(manager.started()) << "xfce4-clipman did not start as the clipboard manager";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store({{"UTF8_STRING", "UTF8_STRING", 8, "kept"}}, 1500ms), StoreOutcome::no_answer);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
}

TEST_F(ClipboardStore, WithoutAManagerNothingWaits) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(store({{"UTF8_STRING", "UTF8_STRING", 8, "kept"}}, 30s), StoreOutcome::no_manager);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace mx::test
