// The settings tab of a second copy of the program, started beside a running one: a shortcut
// that copy holds is said held by it, with its process, in the interface's language, not taken
// by another program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/paths.h"
#include "harness.h"
#include "page_input.h"
#include "private_servers.h"
#include "shortcut_fields.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace mx::test {
namespace {

constexpr unsigned char kSpace = 65;  // the space bar's place

// The copy already running, as this process sees it: the data folder's lock held with this
// test's process written in it, and the default dictation shortcut grabbed by another client.
class SecondCopyTest : public ShortcutFieldsTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start_private_display("1024x768x24"));
        auto dir = ensure_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        const std::string lock = (*dir / "murmelix.lock").string();
        lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd_, 0) << lock;
        ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0) << lock;
        const std::string pid = std::to_string(::getpid()) + "\n";
        ASSERT_EQ(::pwrite(lock_fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
        first_ = new OtherProgram;
        ASSERT_TRUE(first_->grab(kSpace, ControlMask | ShiftMask))
            << "the running copy has no Ctrl+Shift+Space";
        start_test_app();
        store("onboarding_complete", "true");
        store("autostart_initialized", "true");
        show_settings_with_keyboard();
    }
    static void TearDownTestSuite() {
        ShortcutFieldsTest::TearDownTestSuite();
        delete first_;
        first_ = nullptr;
        ::close(lock_fd_);
    }

    static int lock_fd_;
    static OtherProgram* first_;
};
int SecondCopyTest::lock_fd_ = -1;
OtherProgram* SecondCopyTest::first_ = nullptr;

TEST_F(SecondCopyTest, AShortcutTheRunningCopyHoldsIsSaidHeldByIt) {
    const std::string process = std::to_string(::getpid());
    struct Case {
        const char* language;
        std::string said;
    };
    const Case cases[] = {
        {"en",
         "This shortcut doesn't work now: Ctrl+Shift+Space is held by Murmelix, which is "
         "already running (process " +
             process + ")"},
        {"es",
         "Este atajo no funciona ahora: Ctrl+Shift+Space lo usa Murmelix, que ya se está "
         "ejecutando (proceso " +
             process + ")"},
        {"fr",
         "Ce raccourci ne fonctionne pas pour l'instant : Ctrl+Shift+Space est pris par "
         "Murmelix, qui est déjà en cours d'exécution (processus " +
             process + ")"},
        {"de",
         "Dieses Tastenkürzel funktioniert gerade nicht: Ctrl+Shift+Space wird von Murmelix "
         "verwendet, das bereits läuft (Prozess " +
             process + ")"},
        {"ja",
         "このショートカットは現在使えません： Ctrl+Shift+Space は、すでに実行中の "
         "Murmelix（プロセス " +
             process + "）で使われています"},
        {"ko",
         "이 단축키는 지금 작동하지 않습니다: Ctrl+Shift+Space은(는) 이미 실행 중인 "
         "Murmelix(프로세스 " +
             process + ")가 사용 중입니다"},
        {"zh-CN", "此快捷键目前无法使用： Ctrl+Shift+Space 已被正在运行的 Murmelix（进程 " +
                      process + "）占用"},
        {"zh-TW", "此快速鍵目前無法使用： Ctrl+Shift+Space 已被正在執行的 Murmelix（處理程序 " +
                      process + "）佔用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        store("interface_language", c.language);
        load_page("CmdOrCtrl+Shift+Space", "Control+Shift+L",
                  R"([["Ctrl","Shift","Space"],["Ctrl","Shift","L"]])");
        if (HasFatalFailure()) return;
        const std::string said = "\"" + c.said + "\"";
        EXPECT_TRUE(pump_until([&] { return refusal(0) == said; })) << refusal(0);
        EXPECT_EQ(refusal(1), R"("")");
    }
    store("interface_language", "en");
}

}  // namespace
}  // namespace mx::test
