/*
 * Plays the panel's side of StatusNotifierItem on the session bus. The constructor exports the
 * watcher object from kWatcherXml and requests its well-known name without queuing. Incoming calls
 * are served by on_call and on_get on the thread pumping the main loop. on_call appends registered
 * items under mutex_, which other threads read. menu() takes the newest item, reads its Menu
 * property, then fetches the dbusmenu layout; menu_entries, menu_labels and click all build on it.
 */
#include "tray_host.h"

namespace mx::test {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of e and frees it; a null e reports "unknown error".
void set_error(std::string* out, GError* e) {
    if (out) *out = e ? e->message : "unknown error";
    g_clear_error(&e);
}

}  // namespace

TrayHost::TrayHost() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Static because the registration keeps a pointer to the table; with no set_property handler,
    // every property is read-only.
    static const GDBusInterfaceVTable vtable{&TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* no queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Both the exported object and primary ownership of the name are needed for owned_.
        owned_ = registration_ != 0 && result == 1;  // primary owner
        g_variant_unref(reply);
    }
}

TrayHost::~TrayHost() {
    if (!bus_) return;
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
}

void TrayHost::on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                       gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    const gchar* arg = nullptr;
    // Both methods in the XML take one string, so one format serves each; &s borrows the string
    // from params.
    g_variant_get(params, "(&s)", &arg);
    // Only item registrations are refused; host registrations always succeed.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && host->refusals_ > 0) {
        host->refusals_ -= 1;
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                   "the panel is not ready");
        return;
    }
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // The item names its object path, or its bus name for the default path.
        Item item{arg[0] == '/' ? sender : arg, arg[0] == '/' ? arg : "/StatusNotifierItem"};
        {
            std::lock_guard<std::mutex> g(host->mutex_);
            // Repeated registrations are appended again, so the back is always the newest.
            host->items_.push_back(item);
        }
        g_dbus_connection_emit_signal(
            bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", (item.bus + item.path).c_str()),
            nullptr);
    }
    // RegisterStatusNotifierHost takes this path too and gets an empty reply.
    g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* TrayHost::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    // Always reports a host, so items register here instead of falling back.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Any other property is RegisteredStatusNotifierItems, built under the lock.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> g(host->mutex_);
    for (const auto& i : host->items_) g_variant_builder_add(&b, "s", (i.bus + i.path).c_str());
    return g_variant_builder_end(&b);
}

std::vector<std::string> TrayHost::items() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& i : items_) out.push_back(i.bus + i.path);
    return out;
}

bool TrayHost::menu(std::string& bus, std::string& path,
                    std::vector<std::pair<int, std::string>>& entries, std::string* error) {
    Item item;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (items_.empty()) {
            if (error) *error = "no tray item registered";
            return false;
        }
        // Copied under the lock so the blocking bus calls below run without holding it.
        item = items_.back();
    }
    GError* e = nullptr;
    // The reply's variant holds the menu's object path, read as a string below.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item.bus.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply) {
        set_error(error, e);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bus = item.bus;
    path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);

    const gchar* no_properties[] = {nullptr};
    // Parent 0 with depth -1 and no property filter asks for the whole layout with every property;
    // the reply is (revision, (id, properties, children)).
    reply = g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                        "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties),
                                        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE,
                                        5000, nullptr, &e);
    if (!reply) {
        set_error(error, e);
        return false;
    }
    GVariant* root = g_variant_get_child_value(reply, 1);
    // Only the root's direct children become entries; nested items are not listed.
    GVariant* children = g_variant_get_child_value(root, 2);
    entries.clear();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        std::string text;
        // An entry without a label, such as a separator, gets "".
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        entries.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return true;
}

std::vector<std::string> TrayHost::menu_labels(std::string* error) {
    std::vector<std::string> out;
    for (const auto& [id, label] : menu_entries(error)) out.push_back(label);
    return out;
}

std::vector<std::pair<int, std::string>> TrayHost::menu_entries(std::string* error) {
    std::string bus, path;
    std::vector<std::pair<int, std::string>> entries;
    // On failure the list is empty, and error explains why.
    if (!menu(bus, path, entries, error)) entries.clear();
    return entries;
}

bool TrayHost::click(const std::string& label, std::string* error) {
    std::string bus, path;
    std::vector<std::pair<int, std::string>> entries;
    if (!menu(bus, path, entries, error)) return false;
    // The first entry whose label matches is clicked.
    for (const auto& [id, text] : entries) {
        if (text != label) continue;
        // Sent without waiting for the answer: "Quit" ends the program before it replies.
        g_dbus_connection_call(bus_, bus.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
        // With no reply awaited, the flush makes sure the call leaves before returning.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        return true;
    }
    if (error) *error = "no menu entry \"" + label + "\"";
    return false;
}

}  // namespace mx::test
