// solvane-stub-watcher: a StatusNotifierWatcher for tests.
//
// Owns org.kde.StatusNotifierWatcher on the session bus and serves
// /StatusNotifierWatcher. It accepts every registration and prints one JSON
// line per event on standard output:
//   {"event":"ready","name":...,"unique_name":...}    the name is owned
//   {"event":"register","service":...,"sender":...}    RegisterStatusNotifierItem
//   {"event":"unregister","service":...}              a registered item's bus name vanished
//   {"event":"host","service":...,"sender":...}       RegisterStatusNotifierHost
//   {"event":"name-lost","name":...}                  exit code 2
// It reports a host as registered, so items believe they are shown. Stop it
// with SIGTERM.
#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "stub_common.hpp"

namespace {

using solvane::stubs::emit;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The three properties are served by on_get; nothing sets them, as all are read-only.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Shared through user data by on_method, on_get and each Vanish.
struct Watcher {
  GDBusConnection* bus = nullptr;
  std::map<std::string, guint> items;  // registered item -> name watch
};

void emit_signal(Watcher* w, const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(w->bus, nullptr, kWatcherPath, kWatcherName, signal, args, nullptr);
}

// User data for one name watch: the watch's destroy notify deletes it once g_bus_unwatch_name is
// called.
struct Vanish {
  Watcher* w;
  std::string item;
};

// GIO calls this when the watched name has no owner, and at once if it has none when the watch
// starts, so registering with an unowned name yields an immediate "unregister".
void on_item_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* v = static_cast<Vanish*>(data);
  auto it = v->w->items.find(v->item);
  if (it == v->w->items.end()) return;
  // The watch id, item and watcher are copied first because erasing the entry and unwatching free
  // what `v` points into.
  guint watch = it->second;
  std::string item = v->item;
  Watcher* w = v->w;
  w->items.erase(it);
  emit({{"event", "unregister"}, {"service", item}});
  emit_signal(w, "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()));
  g_bus_unwatch_name(watch);  // frees `v`
}

// Both methods take a single string, so it is read once; any method that is not
// RegisterStatusNotifierItem is handled as RegisterStatusNotifierHost.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item may register by bus name or by object path on its own
    // connection.
    std::string bus_name = service[0] == '/' ? sender : service;
    // Example: from sender ":1.42", the service "/StatusNotifierItem" watches ":1.42" and stores
    // ":1.42/StatusNotifierItem", while the service ":1.42" stores ":1.42" as it is.
    std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    emit({{"event", "register"}, {"service", service}, {"sender", sender}});
    // A second registration of the same item keeps the first watch, so one vanishing yields
    // exactly one "unregister".
    if (!w->items.contains(item)) {
      auto* v = new Vanish{w, item};
      w->items[item] =
          g_bus_watch_name_on_connection(w->bus, bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                         on_item_vanished, v, [](gpointer p) { delete static_cast<Vanish*>(p); });
    }
    // The signal goes out on every registration, duplicates included.
    emit_signal(w, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
  } else {
    emit({{"event", "host"}, {"service", service}, {"sender", sender}});
    // Hosts are not stored, since IsStatusNotifierHostRegistered reports true whether or not one
    // registered.
    emit_signal(w, "StatusNotifierHostRegistered", nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // std::map keeps the keys sorted, so items are listed in string order and not in registration
    // order.
    for (const auto& [item, watch] : w->items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // ProtocolVersion is the only other declared property, and it reads as 0.
  return g_variant_new_int32(0);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_printerr("solvane-stub-watcher: %s\n", error->message);
    return 1;
  }
  // Lives on main's stack across the loop run; main never returns while the loop runs, so the
  // pointers held by the registration and each Vanish stay valid.
  Watcher watcher{bus, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, &watcher, nullptr, &error)) {
    g_printerr("solvane-stub-watcher: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  solvane::stubs::own_name(bus, kWatcherName, loop);
  g_main_loop_run(loop);
  // Reached only after the name-lost handler quits the loop.
  return 2;
}
