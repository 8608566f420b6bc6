// The tray on the test session's X display and D-Bus (no panel shows it): the menu as
// built, chosen entries, a rebuild in another language, the icon's fallback and its file.
#include "tray/tray.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "child_process.h"
#include "log_capture.h"
#include "main_loop.h"
#include "private_servers.h"
#include "test_support.h"
#include "tray_host.h"

namespace mx {
// Under load GIO's worker threads, which answer a request for the bus even when it is
// connected, can be slow to come. This binary's g_bus_watch_name stands before GIO's for the
// call the indicator's library makes as an indicator is made: while `g_busy_workers` is set, it
// keeps every one of GIO's workers busy from just after the watch has asked for the bus until
// the watch has reported the panel, so any request for the bus made after it waits.
namespace {

std::atomic<bool> g_busy_workers{false};
struct BusyWorkers {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
};
BusyWorkers* g_busy = nullptr;  // the loop's thread sets and releases it; workers only wait
// More than GIO's workers, which it adds one every tenth of a second or so while all are busy.
constexpr int kBusyTasks = 60;

bool called_from_indicator(void* return_address) {
    Dl_info info{};
    return dladdr(return_address, &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "appindicator");
}

void occupy_workers() {
    g_busy = new BusyWorkers;  // kept: a worker may still be waking from it
    for (int i = 0; i < kBusyTasks; ++i) {
        GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
        g_task_set_task_data(task, g_busy, nullptr);
        g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
            auto* busy = static_cast<BusyWorkers*>(data);
            std::unique_lock<std::mutex> lock(busy->mutex);
            // The deadline only keeps a failing test from holding GIO's workers for good.
            busy->released_cv.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return busy->released; });
        });
        g_object_unref(task);
    }
}

void release_workers() {
    if (!g_busy) return;
    {
        std::lock_guard<std::mutex> g(g_busy->mutex);
        g_busy->released = true;
    }
    g_busy->released_cv.notify_all();
}

struct Watch {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer data;
    GDestroyNotify free_data;
};

void watch_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer w) {
    auto* watch = static_cast<Watch*>(w);
    if (watch->appeared) watch->appeared(bus, name, owner, watch->data);
    release_workers();
}

void watch_vanished(GDBusConnection* bus, const gchar* name, gpointer w) {
    auto* watch = static_cast<Watch*>(w);
    if (watch->vanished) watch->vanished(bus, name, watch->data);
}

void free_watch(gpointer w) {
    auto* watch = static_cast<Watch*>(w);
    if (watch->free_data) watch->free_data(watch->data);
    delete watch;
}

}  // namespace
}  // namespace mx

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free_data) {
    using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
    if (!mx::called_from_indicator(__builtin_return_address(0)))
        return real(type, name, flags, appeared, vanished, data, free_data);
    const guint id = real(type, name, flags, mx::watch_appeared, mx::watch_vanished,
                          new mx::Watch{appeared, vanished, data, free_data}, mx::free_watch);
    if (mx::g_busy_workers.exchange(false)) mx::occupy_workers();
    return id;
}

namespace mx {
// The tray's menu is GTK's and is given to the indicator on the loop's thread only: this
// binary's app_indicator_set_menu stands before the library's and counts each call made on
// another thread.
std::atomic<std::thread::id> g_loop_thread;
std::atomic<int> g_menus_set_elsewhere{0};
}  // namespace mx

extern "C" void app_indicator_set_menu(AppIndicator* indicator, GtkMenu* menu) {
    using Real = void (*)(AppIndicator*, GtkMenu*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "app_indicator_set_menu"));
    if (std::this_thread::get_id() != mx::g_loop_thread.load()) ++mx::g_menus_set_elsewhere;
    real(indicator, menu);
}

namespace mx {
namespace {

// GLib's criticals are faults of the code that calls it: each one fails the test it came in.
std::mutex g_criticals_mutex;
std::vector<std::string> g_criticals;

GLogWriterOutput record_criticals(GLogLevelFlags level, const GLogField* fields, gsize n,
                                  gpointer) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
        std::string line;
        for (gsize i = 0; i < n; ++i)
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 ||
                std::strcmp(fields[i].key, "MESSAGE") == 0)
                line +=
                    (line.empty() ? "" : ": ") +
                    (fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                          : std::string(static_cast<const char*>(fields[i].value),
                                                        static_cast<size_t>(fields[i].length)));
        std::lock_guard<std::mutex> g(g_criticals_mutex);
        g_criticals.push_back(line);
    }
    return g_log_writer_default(level, fields, n, nullptr);
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool installed = [] {
            g_log_set_writer_func(record_criticals, nullptr, nullptr);
            return true;
        }();
        (void)installed;
        std::lock_guard<std::mutex> g(g_criticals_mutex);
        g_criticals.clear();
    }
    void TearDown() override {
        std::lock_guard<std::mutex> g(g_criticals_mutex);
        std::string all;
        for (const auto& c : g_criticals) all += c + "\n";
        EXPECT_TRUE(g_criticals.empty()) << "GLib criticals:\n" << all;
    }
};

std::vector<std::string> g_chosen;

void start() {
    g_loop_thread = std::this_thread::get_id();
    static bool done = [] {
        gdk_set_allowed_backends("x11");
        return gtk_init_check(nullptr, nullptr);
    }();
    ASSERT_TRUE(done);
}

// Runs the named test of this binary in a process of its own (the tray is made once per
// process), with `env` added; the child runs it for real when MX_TRAY_CHILD is set.
void run_in_child(const std::string& test, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"env", "MX_TRAY_CHILD=1"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=TrayTest." + test);
    auto r = test::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << test << ":\n" << r.output;
}

// Whether this process's thread `tid` sleeps, waiting for something.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');  // the state follows the name
    return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

bool in_child() { return std::getenv("MX_TRAY_CHILD") != nullptr; }

std::pair<int, int> png_size(const std::string& file) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!p) return {0, 0};
    std::pair<int, int> s{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
    g_object_unref(p);
    return s;
}

TEST_F(TrayTest, MenuEntriesChoicesAndRebuild) {
    if (in_child()) GTEST_SKIP();
    start();
    ASSERT_TRUE(create_tray({.on_event = [](const std::string& id) { g_chosen.push_back(id); }}));
    EXPECT_EQ(tray_title(), "Murmelix");
    EXPECT_EQ(png_size(tray_icon_file()), std::make_pair(44, 44));
    const std::vector<TrayEntry> start_menu = {{"settings", "Settings...", "CmdOrCtrl+,"},
                                               {"history", "History", ""},
                                               {"account", "Account", ""},
                                               {"about", "About", ""},
                                               {"check_updates", "Check for Updates", ""},
                                               {"-", "", ""},
                                               {"quit", "Quit Murmelix", "CmdOrCtrl+Q"}};
    EXPECT_EQ(tray_menu_entries(), start_menu);

    for (const char* id : {"history", "check_updates", "settings"})
        EXPECT_TRUE(activate_tray_entry(id));
    EXPECT_FALSE(activate_tray_entry("-"));
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"history", "check_updates", "settings"}));

    // From the command thread while the loop is between two turns and nobody holds its context
    // (here it holds still until the call has returned or waits): the rebuild waits for the
    // loop's thread instead of changing the menu on the calling one while the loop's thread
    // reads it. Texts are used as they come.
    auto caller = std::make_shared<std::atomic<pid_t>>(0);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread t([caller, returned] {
        *caller = gettid();
        rebuild_tray_menu({"Einstellungen", "Verlauf", "Konto",
                           "\xc3\x9c"
                           "ber",
                           "Nach Updates suchen", ""});
        *returned = true;
    });
    EXPECT_TRUE(test::wait_until([&] { return *caller && (*returned || asleep(*caller)); },
                                 std::chrono::seconds(20), std::chrono::milliseconds(1)))
        << "the rebuild asked for on another thread neither returned nor waited within 20 s";
    const bool rebuilt =
        test::pump_until([&] { return returned->load(); }, std::chrono::seconds(20));
    if (rebuilt)
        t.join();
    else
        t.detach();  // still waiting for a loop that did not run its rebuild
    ASSERT_TRUE(rebuilt) << "the rebuild asked for on another thread did not end within 20 s";
    EXPECT_EQ(g_menus_set_elsewhere, 0) << "the menu was rebuilt on the calling thread";
    const std::vector<TrayEntry> german = {{"settings", "Einstellungen...", "CmdOrCtrl+,"},
                                           {"history", "Verlauf", ""},
                                           {"account", "Konto", ""},
                                           {"about",
                                            "\xc3\x9c"
                                            "ber",
                                            ""},
                                           {"check_updates", "Nach Updates suchen", ""},
                                           {"-", "", ""},
                                           {"quit", " Murmelix", "CmdOrCtrl+Q"}};
    EXPECT_EQ(tray_menu_entries(), german);
    g_chosen.clear();
    EXPECT_TRUE(activate_tray_entry("about"));
    EXPECT_EQ(g_chosen, (std::vector<std::string>{"about"}));
    rebuild_tray_menu({"", "H", "A", "B", "C", "Q"});
    EXPECT_EQ(tray_menu_entries().front().label, "...");
}

TEST_F(TrayTest, IconThatDoesNotDecodeFallsBackToTheWindowIcon) {
    if (!in_child()) return run_in_child("IconThatDoesNotDecodeFallsBackToTheWindowIcon");
    start();
    // Before any tray exists, a rebuild changes nothing.
    rebuild_tray_menu({"a", "b", "c", "d", "e", "f"});
    EXPECT_TRUE(tray_menu_entries().empty());
    std::vector<unsigned char> rgba(32 * 32 * 4, 200);
    ASSERT_TRUE(create_tray({.png = "not a png",
                             .fallback_rgba = rgba,
                             .fallback_width = 32,
                             .fallback_height = 32,
                             .on_event = nullptr}));
    EXPECT_EQ(png_size(tray_icon_file()), std::make_pair(32, 32));
}

// What `ask` answers, asked from another thread while this one turns the loop: the menu the
// panel asks for is served by this process's own loop.
template <class Ask>
auto off_the_loop(Ask ask) {
    auto asked = std::async(std::launch::async, ask);
    EXPECT_TRUE(test::pump_until(
        [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(20)))
        << "the menu was not served within 20 s";
    return asked.get();
}

std::vector<std::pair<int, std::string>> panel_menu(test::TrayHost& panel) {
    std::string error;
    auto entries = off_the_loop([&] { return panel.menu_entries(&error); });
    EXPECT_EQ(entries.size(), 7u) << error;
    return entries;
}

// The pages send their labels at every mount, mostly unchanged. Labels that are those shown
// leave the menu as the panel knows it: its entries keep their ids, so a click on a menu
// that is open still lands. Other labels make a new menu.
TEST_F(TrayTest, OnlyChangedLabelsMakeANewMenu) {
    if (!in_child()) return run_in_child("OnlyChangedLabelsMakeANewMenu");
    ASSERT_TRUE(test::start_private_bus());
    start();
    test::TrayHost panel;
    ASSERT_TRUE(panel.owns_name());
    std::vector<std::string> chosen;
    ASSERT_TRUE(create_tray({.on_event = [&](const std::string& id) { chosen.push_back(id); }}));
    ASSERT_TRUE(test::pump_until([&] { return !panel.items().empty(); }, std::chrono::seconds(30)))
        << "the panel never got the icon";
    const auto english = panel_menu(panel);
    const TrayTexts start_texts{"Settings", "History",           "Account",
                                "About",    "Check for Updates", "Quit"};
    const TrayTexts german{"Einstellungen",       "Verlauf", "Konto", "Info",
                           "Nach Updates suchen", "Beenden"};
    for (int i = 0; i < 2; ++i) rebuild_tray_menu(start_texts);
    EXPECT_EQ(panel_menu(panel), english);

    rebuild_tray_menu(german);
    auto shown = panel_menu(panel);
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[0].second, "Einstellungen...");
    EXPECT_NE(shown[0].first, english[0].first);
    rebuild_tray_menu(german);
    EXPECT_EQ(panel_menu(panel), shown);
    // The panel's click on the entry it shows reaches the handler.
    ASSERT_TRUE(off_the_loop([&] { return panel.click("Verlauf"); }));
    EXPECT_TRUE(test::pump_until([&] { return !chosen.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(chosen, std::vector<std::string>{"history"});
}

// The icon made while `cause` holds is taken by the panel after `offers_again` more offers, and
// its menu works.
void taken_by_the_panel(const std::function<void(test::TrayHost&)>& cause, size_t offers_again) {
    ASSERT_TRUE(test::start_private_bus());
    start();
    test::TrayHost panel;
    ASSERT_TRUE(panel.owns_name());
    cause(panel);
    test::LogCapture log;
    std::vector<std::string> chosen;
    ASSERT_TRUE(create_tray({.on_event = [&](const std::string& id) { chosen.push_back(id); }}));
    const bool taken =
        test::pump_until([&] { return !panel.items().empty(); }, std::chrono::seconds(30));
    std::string tray_lines;
    for (const auto& l : log.matching("[tray]")) tray_lines += l + "\n";
    ASSERT_TRUE(taken) << "the panel never got the icon within 30 s; tray log:\n" << tray_lines;
    EXPECT_EQ(
        log.matching("[tray] The panel has not taken the tray icon; offering it again").size(),
        offers_again)
        << tray_lines;
    EXPECT_EQ(panel.items().size(), 1u);
    ASSERT_TRUE(off_the_loop([&] { return panel.click("History"); }));
    EXPECT_TRUE(test::pump_until([&] { return !chosen.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(chosen, std::vector<std::string>{"history"});
}

// A panel that turns the icon away at first still gets it.
TEST_F(TrayTest, APanelThatTurnedTheIconAwayGetsItAgain) {
    if (!in_child()) return run_in_child("APanelThatTurnedTheIconAwayGetsItAgain");
    taken_by_the_panel([](test::TrayHost& panel) { panel.refuse_registrations(1); }, 1);
}

// The start on a loaded machine: GIO's workers are slow to answer a request for the bus, and
// the panel's answer to the indicator's watch comes first. The icon is taken at its first offer
// (no call without a bus, no critical) and its menu is on the bus when the panel asks for it.
TEST_F(TrayTest, AnIconMadeWhileGiosWorkersAreBusyIsTakenAtOnce) {
    if (!in_child()) return run_in_child("AnIconMadeWhileGiosWorkersAreBusyIsTakenAtOnce");
    taken_by_the_panel([](test::TrayHost&) { g_busy_workers = true; }, 0);
    EXPECT_FALSE(g_busy_workers) << "the indicator never watched for the panel";
    release_workers();
}

namespace fs = std::filesystem;

// Where the icon goes: the runtime folder, else the cache folder (no XDG_RUNTIME_DIR).
fs::path icon_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? fs::path(runtime) : fs::path(std::getenv("HOME")) / ".cache";
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(TrayTest, StartsWithTheTray) {
    if (!in_child()) GTEST_SKIP();
    start();
    ASSERT_TRUE(create_tray({}));
    EXPECT_EQ(png_size(tray_icon_file()), std::make_pair(44, 44));
}

// Every start uses the one icon file; what earlier versions left per start goes.
TEST_F(TrayTest, StartsShareOneIconFile) {
    if (in_child()) GTEST_SKIP();
    test::TempDir runtime;
    const fs::path base = runtime.path();
    const std::string env = "XDG_RUNTIME_DIR=" + base.string();
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    for (pid_t pid : {ended, ::getpid()}) {
        fs::create_directories(base / ("murmelix-tray-" + std::to_string(pid)));
        test::write_text(base / ("murmelix-tray-" + std::to_string(pid)) / "murmelix-tray.png",
                         "old");
    }
    run_in_child("StartsWithTheTray", {env});
    run_in_child("StartsWithTheTray", {env});
    EXPECT_EQ(names_in(base),
              (std::vector<std::string>{"murmelix", "murmelix-tray-" + std::to_string(::getpid())}))
        << "one folder for all starts; only a running process's old folder stays";
    EXPECT_EQ(names_in(base / "murmelix"), std::vector<std::string>{"murmelix-tray.png"});
}

TEST_F(TrayTest, IconFileIsWrittenOnlyWhenItsContentDiffers) {
    if (in_child()) GTEST_SKIP();
    auto first = store_tray_icon(embedded_tray_icon());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(fs::path(*first), icon_base() / "murmelix" / "murmelix-tray.png");
    struct stat before {};
    ASSERT_EQ(::stat(first->c_str(), &before), 0);

    auto again = store_tray_icon(embedded_tray_icon());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    struct stat after {};
    ASSERT_EQ(::stat(again->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same content is not written again";

    ASSERT_TRUE(store_tray_icon("another icon"));
    EXPECT_EQ(test::read_text(*first), "another icon");
}

TEST_F(TrayTest, TrayWithoutAPlaceForItsIcon) {
    if (in_child()) {
        start();
        test::LogCapture log;
        ASSERT_TRUE(create_tray({})) << "the menu works without a picture";
        EXPECT_EQ(tray_icon_file(), "");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("[tray] could not write the tray icon: ", 0), 0u)
            << log.lines()[0];
        return;
    }
    // No folder can be made below a plain file, whatever the user's rights (as on a full disk).
    test::TempDir runtime;
    test::write_text(runtime.path() / "file", "a plain file where the folder goes");
    run_in_child("TrayWithoutAPlaceForItsIcon",
                 {"XDG_RUNTIME_DIR=" + (runtime.path() / "file").string()});
}

}  // namespace
}  // namespace mx
