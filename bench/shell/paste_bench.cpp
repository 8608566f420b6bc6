// The paste with the user's clipboard kept, in the real program under openbox: the time from the
// shortcut to the text in the entry, and on to the user's clipboard being back, with text, html
// and a 1, 10 and 30 MB image on it (a program that offers image/png as it is, as a browser
// does), against the same paste with text. For a dictation from the stop shortcut (the clipboard
// was read while the user spoke), for a paste-last from its press (it reads at the press). The
// clipboard's return is seen as another program sees it, by the owner's change, and the same
// paste made by hand in the same run (a copy in another program, then Ctrl+V) is the measure. Runs
// inside scripts/testenv (X server, bus, microphone).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "child_process.h"
#include "clipboard.h"
#include "desktop_session.h"
#include "keyboard.h"
#include "main_loop.h"
#include "microphone.h"
#include "signed_in_program.h"
#include "standin_client.h"
#include "target_window.h"
#include "test_support.h"
// Xlib after the others: its macros (None, Bool) clash with names there.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mx::test::ChildProcess;

// A step of a paste waits as long as the tests wait for a window: on a loaded machine the program,
// the window manager and GTK each take many seconds now and then.
const std::string kWithinStep = "within " + mx::bench::waited(mx::test::kWindowWaitLimit);

// What every paste pastes: the last text, and every dictation's (so the last one after it too).
const std::string kText = "Diktiert: Grüße";
const mx::test::Chord kPasteLast{{"ctrl", "shift"}, "l", 0ms};
const mx::test::Chord kDictate{{"ctrl", "shift"}, "space", 0ms};

enum class Kind { text, html, image_1, image_10, image_30 };
constexpr Kind kKinds[] = {Kind::text, Kind::html, Kind::image_1, Kind::image_10, Kind::image_30};

const char* name_of(Kind k) {
    switch (k) {
        case Kind::text:
            return "text";
        case Kind::html:
            return "html";
        case Kind::image_1:
            return "1 MB image";
        case Kind::image_10:
            return "10 MB image";
        case Kind::image_30:
            return "30 MB image";
    }
    return "";
}

// The program and its desktop, started once for all the runs.
struct Desk {
    mx::test::TempHome home;
    mx::test::TempDir dir;
    std::unique_ptr<mx::test::DesktopProgram> window_manager;
    mx::test::StandIn service;
    std::optional<ChildProcess> program;
    std::string recorder;
    std::string speech;
    std::map<Kind, std::string> files;  // the image bytes each owner offers
    std::string error;
};
Desk* g_desk = nullptr;

struct Times {
    std::vector<double> text_ms, back_ms;
};
std::map<std::pair<bool, Kind>, Times> g_times;  // (dictation, kind)
std::vector<double> g_by_hand_ms;                // a copy, then Ctrl+V: to the text

// The clipboard's owner changes, as another program sees them: on a connection of its own that
// asks the owner nothing. The program tells the application's reads by its process, and a check
// that read the clipboard from the entry's would count as the application still reading.
class OwnerChanges {
  public:
    OwnerChanges() : d_(XOpenDisplay(nullptr)) {
        int error = 0;
        if (!d_ || !XFixesQueryExtension(d_, &event_, &error)) return;
        XFixesSelectSelectionInput(d_, DefaultRootWindow(d_), XInternAtom(d_, "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(d_, False);
        ok_ = true;
    }
    ~OwnerChanges() {
        if (d_) XCloseDisplay(d_);
    }
    OwnerChanges(const OwnerChanges&) = delete;
    OwnerChanges& operator=(const OwnerChanges&) = delete;
    bool ok() const { return ok_; }

    // From now on: the changes before are forgotten.
    void start() {
        poll();
        seen_.clear();
    }
    // The changes since start(), each at the time it was taken off the connection (looked at as
    // often as the waits turn the loop).
    const std::vector<Clock::time_point>& seen() {
        poll();
        return seen_;
    }

  private:
    void poll() {
        while (ok_ && XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == event_ + XFixesSelectionNotify) seen_.push_back(Clock::now());
        }
    }
    Display* d_;
    int event_ = 0;
    bool ok_ = false;
    std::vector<Clock::time_point> seen_;
};

Desk* desk() {
    if (g_desk) return g_desk->error.empty() ? g_desk : nullptr;
    g_desk = new Desk;
    Desk& d = *g_desk;
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return d.error = "no X display", nullptr;
    d.window_manager = mx::test::start_window_manager();
    if (!d.window_manager) return d.error = "openbox did not start", nullptr;
    std::mt19937_64 random(7);
    for (auto [kind, mb] :
         {std::pair{Kind::image_1, 1}, {Kind::image_10, 10}, {Kind::image_30, 30}}) {
        std::string bytes(static_cast<std::size_t>(mb) << 20, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const auto file = d.dir.path() / ("image-" + std::to_string(mb));
        std::ofstream(file, std::ios::binary) << bytes;
        d.files[kind] = file.string();
    }
    d.speech = mx::test::say(d.dir, "noch ein satz");
    mx::test::start_signed_in(d.service, {kText, kText}, d.program, d.recorder);
    if (!d.program || d.recorder.empty()) return d.error = "the program did not start", nullptr;
    mx::test::TargetWindow entry;
    entry.focus();
    if (!mx::test::paste_last_once_listening(entry, kText))
        return d.error = "the recorder page never pasted: " + d.program->err(), nullptr;
    return &d;
}

// A program that copied the case's content; its window owns the clipboard.
std::unique_ptr<ChildProcess> copied(const Desk& d, Kind kind) {
    std::vector<std::string> args{"--text", "the user's own"};
    if (kind == Kind::html) args.push_back("text/html=<b>the user's</b> own");
    if (d.files.contains(kind)) args.push_back("image/png=@" + d.files.at(kind));
    auto owner = std::make_unique<ChildProcess>(mx::test::ChildOptions{
        .executable = mx::test::binary_dir() / "tests" / "e2e" / "murmelix_clipboard_owner",
        .args = args});
    if (!owner->wait_for_line("owning the clipboard", mx::test::kServerStartLimit)) return nullptr;
    return owner;
}

// The user's clipboard is back: the program offers what the owner did (the owner lost it).
bool back(Kind kind, const ChildProcess& owner) {
    if (owner.count_lines("lost the clipboard") == 0) return false;
    if (kind == Kind::text) return mx::test::clipboard_text() == "the user's own";
    GtkSelectionData* list = gtk_clipboard_wait_for_contents(
        mx::test::clipboard(), gdk_atom_intern_static_string("TARGETS"));
    if (!list) return false;
    GdkAtom* atoms = nullptr;
    gint n = 0;
    bool found = false;
    const char* marker = kind == Kind::html ? "text/html" : "image/png";
    if (gtk_selection_data_get_targets(list, &atoms, &n)) {
        for (gint i = 0; i < n; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            found = found || std::string(name) == marker;
            g_free(name);
        }
        g_free(atoms);
    }
    gtk_selection_data_free(list);
    return found;
}

void BM_Paste(benchmark::State& state) {
    const bool dictation = state.range(0) == 1;
    const Kind kind = static_cast<Kind>(state.range(1));
    state.SetLabel(std::string(dictation ? "dictation, " : "paste-last, ") + name_of(kind));
    if (mx::test::mic_input().empty()) return state.SkipWithError("run inside scripts/testenv");
    Desk* d = desk();
    if (!d) return state.SkipWithError(g_desk->error.c_str());
    OwnerChanges changes;
    if (!changes.ok()) return state.SkipWithError("no XFixes to see the clipboard's owner change");
    for (auto _ : state) {
        auto owner = copied(*d, kind);
        if (!owner)
            return state.SkipWithError(
                ("the copying program did not say it owns the clipboard within " +
                 mx::bench::waited(mx::test::kServerStartLimit))
                    .c_str());
        mx::test::TargetWindow entry;
        if (!entry.focus()) return state.SkipWithError("the entry did not get the focus");
        if (dictation) {
            mx::test::wait_mic_idle();
            if (!mx::test::pump_until([&] { return !mx::test::capturing(d->program->pid()); },
                                      mx::test::kWindowWaitLimit) ||
                !mx::test::press(kDictate) ||
                !mx::test::pump_until([&] { return mx::test::capturing(d->program->pid()); },
                                      mx::test::kWindowWaitLimit))
                return state.SkipWithError(("no capture began " + kWithinStep +
                                            " of the dictation shortcut: " + d->program->err())
                                               .c_str());
            mx::test::speak(d->speech);
            mx::test::wait_mic_idle();
        }
        changes.start();
        const auto pressed = Clock::now();
        if (!mx::test::press(dictation ? kDictate : kPasteLast))
            return state.SkipWithError("xdotool failed");
        if (!mx::test::pump_until([&] { return entry.text() == kText; },
                                  mx::test::kWindowWaitLimit))
            return state.SkipWithError(("the text did not reach the entry " + kWithinStep +
                                        " of the shortcut: " + d->program->err())
                                           .c_str());
        const auto pasted = Clock::now();
        // The program took the clipboard for the text, then gave the user's back.
        if (!mx::test::pump_until([&] { return changes.seen().size() >= 2; },
                                  mx::test::kWindowWaitLimit))
            return state.SkipWithError(("the clipboard's owner did not change back " + kWithinStep +
                                        " of the shortcut: " + d->program->err())
                                           .c_str());
        const auto restored = changes.seen()[1];
        if (!mx::test::pump_until([&] { return back(kind, *owner); }, mx::test::kWindowWaitLimit))
            return state.SkipWithError(("the user's clipboard did not come back " + kWithinStep +
                                        " of the shortcut: " + d->program->err())
                                           .c_str());
        const double text_ms = std::chrono::duration<double, std::milli>(pasted - pressed).count();
        state.SetIterationTime(text_ms / 1000.0);
        auto& t = g_times[{dictation, kind}];
        t.text_ms.push_back(text_ms);
        t.back_ms.push_back(std::chrono::duration<double, std::milli>(restored - pressed).count());
        // Whole, once the time is taken: the image's bytes as they were copied.
        if (d->files.contains(kind) && t.text_ms.size() == 1) {
            const auto now = mx::test::clipboard_contents();
            std::ifstream in(d->files.at(kind), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            if (!now.contains("image/png") || now.at("image/png") != bytes)
                return state.SkipWithError("the image did not come back whole");
        }
        // Until the overlay is gone the next shortcut would not start a dictation.
        if (!mx::test::pump_until([&] { return !mx::test::window_viewable(d->recorder); },
                                  mx::test::kWindowWaitLimit))
            return state.SkipWithError(
                ("the overlay did not hide after the paste: " + d->program->err()).c_str());
        mx::test::clear_clipboard_owner();
    }
}
BENCHMARK(BM_Paste)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The same text pasted by hand, on the same desktop: another program copied it, then Ctrl+V.
void BM_PasteByHand(benchmark::State& state) {
    state.SetLabel("a copy, then Ctrl+V");
    if (mx::test::mic_input().empty()) return state.SkipWithError("run inside scripts/testenv");
    Desk* d = desk();
    if (!d) return state.SkipWithError(g_desk->error.c_str());
    const mx::test::Chord paste{{"ctrl"}, "v", 0ms};
    for (auto _ : state) {
        auto owner = std::make_unique<ChildProcess>(mx::test::ChildOptions{
            .executable = mx::test::binary_dir() / "tests" / "e2e" / "murmelix_clipboard_owner",
            .args = {"--text", kText}});
        if (!owner->wait_for_line("owning the clipboard", mx::test::kServerStartLimit))
            return state.SkipWithError("the copying program did not say it owns the clipboard");
        mx::test::TargetWindow entry;
        if (!entry.focus()) return state.SkipWithError("the entry did not get the focus");
        const auto pressed = Clock::now();
        if (!mx::test::press(paste)) return state.SkipWithError("xdotool failed");
        if (!mx::test::pump_until([&] { return entry.text() == kText; },
                                  mx::test::kWindowWaitLimit))
            return state.SkipWithError(
                ("the text did not reach the entry " + kWithinStep + " of Ctrl+V").c_str());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
        state.SetIterationTime(ms / 1000.0);
        g_by_hand_ms.push_back(ms);
        mx::test::clear_clipboard_owner();
    }
}
BENCHMARK(BM_PasteByHand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) { return mx::bench::spread(std::move(v)).median; }

}  // namespace

int main(int argc, char** argv) {
    const int status = mx::bench::run_with_summary(argc, argv, [](const auto&) {
        if (!g_by_hand_ms.empty())
            mx::bench::report_text("by hand (a copy, then Ctrl+V): Ctrl+V to text, median",
                                   fmt::format("{:.0f} ms", median(g_by_hand_ms)));
        for (const bool dictation : {true, false}) {
            const char* what = dictation ? "dictation (stop shortcut)" : "paste-last (press)";
            const auto text = g_times.find({dictation, Kind::text});
            for (const Kind kind : kKinds) {
                const auto it = g_times.find({dictation, kind});
                if (it == g_times.end()) continue;
                mx::bench::report_text(
                    fmt::format("{}, {}: shortcut to text, median", what, name_of(kind)),
                    fmt::format("{:.0f} ms", median(it->second.text_ms)));
                mx::bench::report_text(
                    fmt::format("{}, {}: shortcut to the user's clipboard back, median", what,
                                name_of(kind)),
                    fmt::format("{:.0f} ms", median(it->second.back_ms)));
                if (!g_by_hand_ms.empty())
                    mx::bench::report(fmt::format("{}, {}: shortcut to text against by hand", what,
                                                  name_of(kind)),
                                      median(it->second.text_ms) / median(g_by_hand_ms), "x",
                                      std::nullopt);
                if (kind == Kind::text || text == g_times.end()) continue;
                // The read had the recording's time: a dictation is as quick with a large
                // clipboard as with text. A paste-last reads at its press, so its figure is shown.
                const double ratio = median(it->second.text_ms) / median(text->second.text_ms);
                mx::bench::report(
                    fmt::format("{}, shortcut to text, {} against text", what, name_of(kind)),
                    ratio, "x", dictation ? std::optional(mx::bench::at_most(3.0)) : std::nullopt);
            }
        }
    });
    if (g_desk && g_desk->program) {
        g_desk->program->kill(SIGTERM);
        g_desk->program->wait_exit(30s);
    }
    return status;
}
