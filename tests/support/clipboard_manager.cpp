/*
 * Starts a clipboard manager of the chosen kind as a DesktopProgram with a temporary home of its
 * own, then polls until it counts as the display's manager. command_of gives each kind's command
 * line, and manager_named and manager_name translate between kinds and names. The constructor
 * checks parcellite by the appearance of its fifo and the other kinds by an owner of the
 * CLIPBOARD_MANAGER selection, and records success in started_. For clipman a SystemTray is
 * started first; it is declared before program_, so it is destroyed after the manager.
 */
#include "clipboard_manager.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_session.h"
#include "system_tray.h"

// Last: Xlib's macros clash with the standard headers.
#include <X11/Xlib.h>

namespace mx::test {
namespace {

// Whether a client owns the display's clipboard-manager selection.
bool manager_selection_owned() {
    // Each poll opens and closes its own connection, so nothing stays connected between polls.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    // XGetSelectionOwner answers None (0) when no client owns the selection.
    const bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != 0;
    XCloseDisplay(d);
    return owned;
}

// These words follow the env prefix and its variables in the constructor's command line.
std::vector<std::string> command_of(ManagerKind kind) {
    switch (kind) {
        case ManagerKind::parcellite:
            return {"parcellite", "-n"};
        case ManagerKind::xfsettingsd:
            // -D: it would otherwise wait for a window manager first.
            return {"xfsettingsd", "-D", "--replace"};
        case ManagerKind::clipman:
            return {"xfce4-clipman"};
    }
    return {};
}

}  // namespace

// Compares against manager_name of each of the three kinds, so "none" and any unknown name fall
// through to nullopt.
std::optional<ManagerKind> manager_named(const std::string& name) {
    for (ManagerKind k : {ManagerKind::parcellite, ManagerKind::xfsettingsd, ManagerKind::clipman})
        if (name == manager_name(k)) return k;
    return std::nullopt;
}

const char* manager_name(ManagerKind kind) {
    switch (kind) {
        case ManagerKind::parcellite:
            return "parcellite";
        case ManagerKind::xfsettingsd:
            return "xfsettingsd";
        case ManagerKind::clipman:
            return "clipman";
    }
    return "";
}

ClipboardManager::ClipboardManager(ManagerKind kind) : kind_(kind) {
    // mkdtemp fills in the XXXXXX in place; when it fails, home_ stays empty and the destructor
    // removes nothing.
    std::string dir = (std::filesystem::temp_directory_path() / "murmelix-clipman-XXXXXX").string();
    if (::mkdtemp(dir.data())) home_ = dir;
    // Its settings, history and pipes stay in its own home, not the user's or another test's.
    std::vector<std::string> argv{"env", "HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                                  "XDG_DATA_HOME=" + home_ + "/.local/share",
                                  "XDG_CACHE_HOME=" + home_ + "/.cache"};
    for (auto& a : command_of(kind)) argv.push_back(std::move(a));
    // Without a started tray, clipman is never launched: program_ stays null, started_ stays false
    // and running() answers false.
    if (kind == ManagerKind::clipman) {
        tray_ = std::make_unique<SystemTray>();
        if (!tray_->started()) return;
    }
    program_ = std::make_unique<DesktopProgram>(argv);
    // parcellite as the manager makes the pipes its later starts hand their text over through.
    const std::string pipe = home_ + "/.local/share/parcellite/fifo_c";
    const auto end = std::chrono::steady_clock::now() + kServerStartLimit;
    // The loop also stops once the program has ended, as parcellite does when it finds another
    // manager on the display.
    while (program_->running() && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        // The error_code overload keeps is_fifo from throwing while the fifo does not exist yet.
        if (kind == ManagerKind::parcellite ? std::filesystem::is_fifo(pipe, ec)
                                            : manager_selection_owned()) {
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ClipboardManager::~ClipboardManager() {
    // The manager is ended before its home is removed, so it cannot write there during the
    // removal.
    program_.reset();
    std::error_code ignored;
    // The ignored error_code keeps a failed removal from throwing out of the destructor.
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

bool ClipboardManager::running() { return program_ && program_->running(); }

bool ClipboardManager::has_read(const std::string& text) const {
    // Only parcellite keeps the history file read here, so every other kind answers false.
    if (kind_ != ManagerKind::parcellite) return false;
    std::ifstream in(home_ + "/.local/share/parcellite/history", std::ios::binary);
    // A missing history file reads as an empty string.
    const std::string history{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Empty text answers false, though find would otherwise report a match in any history.
    return !text.empty() && history.find(text) != std::string::npos;
}

}  // namespace mx::test
