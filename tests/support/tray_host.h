// What a desktop's panel is to the program's tray icon: the StatusNotifierWatcher the icon
// registers with on the session bus, and the host that shows its menu and sends the clicks.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

namespace mx::test {

// Its queries may be made from another thread while the loop's thread serves the menu.
class TrayHost {
  public:
    TrayHost();  // owns the watcher's name on the session bus; pump the main loop to serve it
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool owns_name() const { return owned_; }
    // The next `n` registrations are answered with an error, as a panel that is not ready.
    void refuse_registrations(int n) { refusals_ = n; }
    // Items registered so far, as "<bus name><object path>".
    std::vector<std::string> items() const;
    // The labels of the newest item's menu, in order ("" for a separator).
    std::vector<std::string> menu_labels(std::string* error = nullptr);
    // Its entries as the panel knows them: (id on the bus, label), in order.
    std::vector<std::pair<int, std::string>> menu_entries(std::string* error = nullptr);
    // Clicks the newest item's menu entry with this label, as the panel does.
    bool click(const std::string& label, std::string* error = nullptr);

  private:
    struct Item {
        std::string bus, path;
    };
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                        gpointer self);
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer self);
    // The menu's object path and its layout's entries (id, label) for the newest item.
    bool menu(std::string& bus, std::string& path,
              std::vector<std::pair<int, std::string>>& entries, std::string* error);

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0, name_ = 0;
    bool owned_ = false;
    int refusals_ = 0;
    mutable std::mutex mutex_;  // items_ is written on the loop's thread, read from any
    std::vector<Item> items_;
};

}  // namespace mx::test
