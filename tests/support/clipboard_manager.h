// A clipboard manager as people run one, on a test's own display and bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace mx::test {

class DesktopProgram;
class SystemTray;

enum class ManagerKind {
    // parcellite: reads the clipboard's text after every change (about every half second)
    // and keeps what it read in its history.
    parcellite,
    // Xfce's settings daemon: owns the clipboard-manager selection, copies every new clipboard
    // content and takes the clipboard over when asked to store it or when its owner goes away.
    xfsettingsd,
    // xfce4-clipman: owns the clipboard-manager selection, keeps a history of clipboard texts.
    // It shows an icon in the desktop's system tray (one is started with it) and quits a minute
    // after its start when the icon has no tray.
    clipman,
};

// "none", "parcellite", "xfsettingsd" or "clipman"; none for "none" and for an unknown name.
std::optional<ManagerKind> manager_named(const std::string& name);
const char* manager_name(ManagerKind kind);

// A clipboard manager on $DISPLAY and the session bus, with a home of its own, ended with the
// object.
class ClipboardManager {
  public:
    // Returns once it runs as the display's manager, or has given up (see started()).
    explicit ClipboardManager(ManagerKind kind = ManagerKind::parcellite);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    // parcellite only: whether `text` is in its history, so it has read the clipboard while
    // `text` was on it.
    bool has_read(const std::string& text) const;
    // Whether it runs as the display's manager: parcellite that takes another one for a manager
    // of the same display hands over to it and ends.
    bool started() const { return started_; }
    bool running();

  private:
    ManagerKind kind_;
    std::string home_;
    bool started_ = false;
    std::unique_ptr<SystemTray> tray_;  // clipman's, ended after it
    std::unique_ptr<DesktopProgram> program_;
};

}  // namespace mx::test
