#include "tray/tray.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/log.h"
#include "common/paths.h"

namespace mx {
namespace {

constexpr const char* kTrayId = "main";
constexpr const char* kTooltip = "Murmelix";

struct EntrySpec {
    std::string id, label, accelerator;
    bool operator==(const EntrySpec&) const = default;
};

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkMenu* menu = nullptr;
    std::vector<EntrySpec> shown;  // what `menu` was built from
    std::string icon_file;
    std::function<void(const std::string&)> on_event;
    std::string icon_name, icon_dir;
    guint check = 0;  // the pending look at whether the panel took the icon
    int offers = 1;
};

Tray* g_tray = nullptr;  // lives until the process ends
std::thread::id g_main_thread;
// The session bus that answers the indicator's own requests for it while it is made.
std::atomic<GDBusConnection*> g_bus_for_indicator{nullptr};

std::vector<EntrySpec> entries(const TrayTexts& t) {
    return {{"settings", t.settings + "...", "CmdOrCtrl+,"},
            {"history", t.history, ""},
            {"account", t.account, ""},
            {"about", t.about, ""},
            {"check_updates", t.check_updates, ""},
            {"-", "", ""},
            {"quit", t.quit + " Murmelix", "CmdOrCtrl+Q"}};
}

void on_activate(GtkMenuItem* item, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mx-id"));
    if (!g_tray || !id || !g_tray->on_event) return;
    try {
        g_tray->on_event(id);
    } catch (const std::exception& e) {
        logf("[tray] menu handler failed: {}", e.what());
    }
}

// "CmdOrCtrl+," and "CmdOrCtrl+Q" as GTK shows them next to the label.
void show_accelerator(GtkWidget* item, const std::string& accel) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (!child || !GTK_IS_ACCEL_LABEL(child) || accel.empty()) return;
    const guint key = accel.back() == ',' ? GDK_KEY_comma : GDK_KEY_q;
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, GDK_CONTROL_MASK);
}

Result<GtkMenu*> build_menu(const std::vector<EntrySpec>& specs) {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return err("could not create the tray menu");
    g_object_ref_sink(menu);
    for (const auto& s : specs) {
        GtkWidget* item = s.id == "-" ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(s.label.c_str());
        if (!item) {
            g_object_unref(menu);  // releases the items made so far
            return err(fmt::format("could not create the tray menu item {}", s.id));
        }
        g_object_set_data_full(G_OBJECT(item), "mx-id", g_strdup(s.id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(item), "mx-accel", g_strdup(s.accelerator.c_str()), g_free);
        if (s.id != "-") {
            show_accelerator(item, s.accelerator);
            g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
}

// The icon decoded, or the fallback when it does not decode.
GdkPixbuf* icon_pixbuf(const TrayOptions& o) {
    GdkPixbuf* pix = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(o.png.data()),
                                          o.png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
        if (ok && gdk_pixbuf_loader_get_pixbuf(loader))
            pix = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
        else if (!ok)
            gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    if (pix) return pix;
    if (o.fallback_rgba.size() != size_t(o.fallback_width) * o.fallback_height * 4 ||
        o.fallback_width == 0)
        return nullptr;
    GBytes* bytes = g_bytes_new(o.fallback_rgba.data(), o.fallback_rgba.size());
    pix = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(o.fallback_width),
        static_cast<int>(o.fallback_height), static_cast<int>(o.fallback_width * 4));
    g_bytes_unref(bytes);
    return pix;
}

Result<std::string> encode_png(GdkPixbuf* pix) {
    gchar* buf = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", &error, nullptr)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return err("could not encode the tray icon: " + text);
    }
    std::string png(buf, size);
    g_free(buf);
    return png;
}

// Earlier versions made a folder per start ("murmelix-tray-<pid>"); those of processes that
// have ended are removed.
void remove_old_icon_folders(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        constexpr std::string_view kOld = "murmelix-tray-";
        if (name.rfind(kOld, 0) != 0 || name.size() == kOld.size() ||
            name.find_first_not_of("0123456789", kOld.size()) != std::string::npos)
            continue;
        const long pid = std::atol(name.c_str() + kOld.size());
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::error_code rm;
            std::filesystem::remove_all(e.path(), rm);
        }
    }
}

void rebuild_now(const TrayTexts& texts) {
    if (!g_tray || !g_tray->indicator) return;
    std::vector<EntrySpec> specs = entries(texts);
    // A new menu gives every entry a new id on the bus, and a click the panel sends for an
    // entry of the old one misses: the pages send their labels at every mount, mostly unchanged.
    if (specs == g_tray->shown) return;
    auto menu = build_menu(specs);
    if (!menu) return;  // the old menu stays
    app_indicator_set_menu(g_tray->indicator, *menu);
    if (g_tray->menu) g_object_unref(g_tray->menu);
    g_tray->menu = *menu;
    g_tray->shown = std::move(specs);
}

AppIndicator* make_indicator(const std::string& icon, const std::string& dir, GtkMenu* menu) {
    // The indicator (and its menu's server) ask for the session bus as they are made, while the
    // indicator looks for the panel. GIO answers such a request through a worker thread even
    // when the bus is connected; under load the panel's answer then came first, the indicator
    // called the panel without a bus (a GLib critical) and never registered, and the panel could
    // ask for a menu not yet on the bus. Here they get the connection held, in the loop's next
    // turn, before any answer from the panel can arrive.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_bus_for_indicator = bus;
    AppIndicator* ind = app_indicator_new_with_path(
        kTrayId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (ind) {
        // StatusNotifierItem has no tooltip of ours: the title carries the name.
        app_indicator_set_title(ind, kTooltip);
        app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(ind, menu);
    }
    g_bus_for_indicator = nullptr;
    if (bus) g_object_unref(bus);
    return ind;
}

constexpr guint kPanelGraceSeconds = 3;
constexpr int kMaxOffers = 5;
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

gboolean check_panel_took_icon(gpointer);

void offer_again() {
    logf("[tray] The panel has not taken the tray icon; offering it again");
    // The old one goes first: both would export the same object paths. A call of the old one
    // still waiting for its answer holds a reference to it, so dropping ours could leave its
    // objects on the bus; it is disposed instead. Its dispose lets go of its menu's server
    // without forgetting it, and runs again when the last reference goes: the server is taken
    // from it first, or that second run would let go of it twice.
    g_object_set(g_tray->indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(g_tray->indicator));
    g_object_unref(g_tray->indicator);
    g_tray->indicator = make_indicator(g_tray->icon_name, g_tray->icon_dir, g_tray->menu);
    g_tray->offers += 1;
    if (g_tray->indicator)
        g_tray->check = g_timeout_add_seconds(kPanelGraceSeconds, check_panel_took_icon, nullptr);
    else
        logf("[tray] could not create the tray icon again");
}

// The panel's list of items names each by its owner's bus name (with or without the path).
void on_registered_items(GObject* bus, GAsyncResult* res, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, nullptr);
    if (!reply || !g_tray || !g_tray->indicator) {  // a panel that doesn't list its items
        if (reply) g_variant_unref(reply);
        return;
    }
    const std::string self = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(bus));
    GVariant* items = nullptr;
    g_variant_get(reply, "(v)", &items);
    bool listed = false;
    GVariantIter it;
    const gchar* item = nullptr;
    if (items && g_variant_is_of_type(items, G_VARIANT_TYPE("as"))) {
        g_variant_iter_init(&it, items);
        while (!listed && g_variant_iter_next(&it, "&s", &item))
            listed = std::string_view(item).substr(0, self.size()) == self &&
                     (item[self.size()] == '\0' || item[self.size()] == '/');
    }
    if (items) g_variant_unref(items);
    g_variant_unref(reply);
    if (!listed && g_tray->offers < kMaxOffers) offer_again();
}

// A panel that is not ready turns the icon away, and the indicator does not offer it again by
// itself. So once a panel is seen, the panel's list of items is read a little later and, if the
// icon is not in it, the icon is offered again by a new indicator in place of the old one.
gboolean check_panel_took_icon(gpointer) {
    if (!g_tray) return G_SOURCE_REMOVE;
    g_tray->check = 0;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return G_SOURCE_REMOVE;
    g_dbus_connection_call(
        bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_registered_items, nullptr);
    g_object_unref(bus);
    return G_SOURCE_REMOVE;
}

void on_panel_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    if (!g_tray || g_tray->check) return;
    g_tray->check = g_timeout_add_seconds(kPanelGraceSeconds, check_panel_took_icon, nullptr);
}

void watch_panel() {
    g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_panel_appeared,
                     nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace mx

// Requests for a bus made while an indicator is made are answered with the connection held
// (see make_indicator); every other request goes to GIO.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    GDBusConnection* bus = mx::g_bus_for_indicator.load();
    if (!bus || type != G_BUS_TYPE_SESSION) return real(type, cancellable, callback, data);
    // A task returned in the call that made it completes in the loop's next turn, as GIO's own.
    GTask* task = g_task_new(nullptr, cancellable, callback, data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(real));
    g_task_return_pointer(task, g_object_ref(bus), g_object_unref);
    g_object_unref(task);
}

namespace mx {

Status create_tray(TrayOptions options) {
    if (g_tray) return {};
    g_main_thread = std::this_thread::get_id();
    TrayTexts start{"Settings", "History", "Account", "About", "Check for Updates", "Quit"};
    std::vector<EntrySpec> shown = entries(start);
    MX_TRY_ASSIGN(GtkMenu * menu, build_menu(shown));
    // Without a file (a full disk, say) the panel shows no picture, but the menu works.
    std::string icon_file;
    if (GdkPixbuf* pix = icon_pixbuf(options)) {
        auto png = encode_png(pix);
        g_object_unref(pix);
        auto stored =
            png ? store_tray_icon(*png) : Result<std::string>(std::move(png).take_error());
        if (stored)
            icon_file = *stored;
        else
            logf("[tray] {}", stored.error());
    } else {
        logf("[tray] the tray icon cannot be decoded and there is no default window icon");
    }
    // The indicator's requests for the session bus are answered with this connection.
    GError* bus_error = nullptr;
    if (!g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {  // kept for the process
        logf("[tray] no session bus: {}", bus_error ? bus_error->message : "unknown error");
        g_clear_error(&bus_error);
    }
    const std::filesystem::path path(icon_file.empty() ? "murmelix" : icon_file);
    AppIndicator* ind = make_indicator(path.stem().string(), path.parent_path().string(), menu);
    if (!ind) {
        g_object_unref(menu);
        return err("could not create the tray icon");
    }
    g_tray = new Tray{ind,
                      menu,
                      std::move(shown),
                      icon_file,
                      std::move(options.on_event),
                      path.stem().string(),
                      path.parent_path().string()};
    watch_panel();
    return {};
}

Result<std::string> store_tray_icon(std::string_view png) {
    // The runtime folder, else (no XDG_RUNTIME_DIR) the cache folder.
    const std::filesystem::path base = g_get_user_runtime_dir();
    remove_old_icon_folders(base);
    const std::filesystem::path dir = base / "murmelix";
    const std::filesystem::path file = dir / "murmelix-tray.png";
    if (auto held = read_file(file); held && *held == png) return file.string();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
        return err("could not write the tray icon: " + os_error_text(errno));
    if (auto st = write_file_atomic(file, png, 0644); !st)
        return err("could not write the tray icon: " + st.error());
    return file.string();
}

std::string_view embedded_tray_icon() {
    static const unsigned char kIcon[] = {
#include "tray/tray_icon.inc"
    };
    return {reinterpret_cast<const char*>(kIcon), sizeof(kIcon)};
}

void rebuild_tray_menu(const TrayTexts& texts) {
    if (!g_tray) return;
    if (std::this_thread::get_id() == g_main_thread) {
        rebuild_now(texts);
        return;
    }
    // Through the loop always: a loop turned one iteration at a time holds its context only
    // during a turn, and a context nobody holds would run the rebuild on this thread, beside
    // the main thread's use of the menu.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* job = static_cast<std::pair<TrayTexts, std::shared_ptr<std::promise<void>>>*>(p);
            rebuild_now(job->first);
            job->second->set_value();
            return G_SOURCE_REMOVE;
        },
        new std::pair<TrayTexts, std::shared_ptr<std::promise<void>>>(texts, done),
        [](gpointer p) {
            delete static_cast<std::pair<TrayTexts, std::shared_ptr<std::promise<void>>>*>(p);
        });
    fut.wait();
}

std::vector<TrayEntry> tray_menu_entries() {
    std::vector<TrayEntry> out;
    if (!g_tray) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_tray->menu));
    for (GList* l = children; l; l = l->next) {
        GObject* o = G_OBJECT(l->data);
        TrayEntry e;
        e.id = static_cast<const char*>(g_object_get_data(o, "mx-id"));
        e.accelerator = static_cast<const char*>(g_object_get_data(o, "mx-accel"));
        if (e.id != "-") e.label = gtk_menu_item_get_label(GTK_MENU_ITEM(o));
        e.enabled = gtk_widget_get_sensitive(GTK_WIDGET(o));
        out.push_back(e);
    }
    g_list_free(children);
    return out;
}

std::string tray_icon_file() { return g_tray ? g_tray->icon_file : ""; }
std::string tray_title() {
    const char* t =
        g_tray && g_tray->indicator ? app_indicator_get_title(g_tray->indicator) : nullptr;
    return t ? t : "";
}

bool activate_tray_entry(const std::string& id) {
    if (!g_tray) return false;
    bool found = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_tray->menu));
    for (GList* l = children; l; l = l->next) {
        auto* got = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "mx-id"));
        if (got && id == got && id != "-") {
            gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
            found = true;
            break;
        }
    }
    g_list_free(children);
    return found;
}

}  // namespace mx
