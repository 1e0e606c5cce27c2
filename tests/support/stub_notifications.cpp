// solvane-stub-notifications: an org.freedesktop.Notifications server for
// tests.
//
//   solvane-stub-notifications [--refuse TEXT]
//
// Owns org.freedesktop.Notifications on the session bus and prints one JSON
// line per event on standard output:
//   {"event":"ready","name":...,"unique_name":...}
//   {"event":"notify","id":N,"app_name":...,"replaces_id":N,"app_icon":...,
//    "summary":...,"body":...,"actions":[...],"hints":[names],"expire_timeout":N}
//   {"event":"refused", ...the same fields without id...}
//   {"event":"close","id":N}
//   {"event":"name-lost","name":...}                   exit code 2
// With --refuse every Notify call fails with the D-Bus error
// org.freedesktop.Notifications.Error.Refused and TEXT as its message.
#include <gio/gio.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "stub_common.hpp"

namespace {

using solvane::stubs::emit;
using solvane::stubs::str;

// The name is owned in main, and the path is where the object is registered; CloseNotification
// also uses both as the path and interface of its NotificationClosed signal.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks each incoming call against this signature before on_method runs, so on_method can
// read Notify's arguments by fixed position and CloseNotification's with "(u)".
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Shared with on_method as the registration's user data; `refuse` stays null unless --refuse was
// given.
struct Server {
  GDBusConnection* bus = nullptr;
  const char* refuse = nullptr;
  // Only an accepted Notify advances this, so a refused call uses no id and accepted calls get 1,
  // 2, 3 in order; replaces_id is only reported and never picks the returned id.
  guint32 next_id = 1;
};

// Builds every field of a "notify" or "refused" line except "event" and "id", which on_method
// adds.
nlohmann::json describe_notify(GVariant* params) {
  GVariant* app = g_variant_get_child_value(params, 0);
  GVariant* icon = g_variant_get_child_value(params, 2);
  GVariant* summary = g_variant_get_child_value(params, 3);
  GVariant* body = g_variant_get_child_value(params, 4);
  GVariant* actions = g_variant_get_child_value(params, 5);
  GVariant* hints = g_variant_get_child_value(params, 6);
  // These stay 0 unless the argument is read below.
  guint32 replaces = 0;
  gint32 expire = 0;
  g_variant_get_child(params, 1, "u", &replaces);
  g_variant_get_child(params, 7, "i", &expire);
  nlohmann::json line = {{"app_name", str(app)},
                         {"replaces_id", replaces},
                         {"app_icon", str(icon)},
                         {"summary", str(summary)},
                         {"body", str(body)},
                         {"actions", nlohmann::json::array()},
                         {"hints", nlohmann::json::array()},
                         {"expire_timeout", expire}};
  // The action strings are copied in the order the caller sent them.
  for (gsize i = 0; i < g_variant_n_children(actions); ++i) {
    GVariant* a = g_variant_get_child_value(actions, i);
    line["actions"].push_back(str(a));
    g_variant_unref(a);
  }
  for (gsize i = 0; i < g_variant_n_children(hints); ++i) {
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the key from `hints` rather than copying it, so `hints` must stay referenced
    // until the unref loop below; only the hint names are reported and their values are dropped.
    g_variant_get_child(hints, i, "{&sv}", &key, &value);
    line["hints"].push_back(key);
    g_variant_unref(value);
  }
  for (GVariant* v : {app, icon, summary, body, actions, hints}) g_variant_unref(v);
  return line;
}

// Any method other than the first three is handled as CloseNotification, because the interface
// declares no other method.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<Server*>(data);
  if (g_strcmp0(method, "Notify") == 0) {
    auto line = describe_notify(params);
    // With --refuse the call is still logged, with the same fields, but it gets a D-Bus error
    // whose message is TEXT, and no id is used.
    if (s->refuse) {
      line["event"] = "refused";
      emit(line);
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Error.Refused", s->refuse);
      return;
    }
    // Post-increment: the first accepted call gets 1.
    guint32 id = s->next_id++;
    line["event"] = "notify";
    line["id"] = id;
    emit(line);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The list is null-terminated, as "^as" requires; the only capability reported is "body".
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "solvane-stub", "solvane", "1", "1.2"));
  } else {
    // Any id is accepted, even one never issued, and NotificationClosed is sent with reason 3, the
    // notification spec's code for a close asked for through CloseNotification.
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    emit({{"event", "close"}, {"id", id}});
    // A null destination broadcasts the signal to every client listening for it.
    g_dbus_connection_emit_signal(s->bus, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                  nullptr);
    // A null value sends an empty reply, matching the method's lack of out arguments.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

}  // namespace

// Exit codes: 64 for bad arguments, 1 when the bus or the registration fails, 2 once the loop
// ends, which only a lost name causes.
int main(int argc, char** argv) {
  Server server;
  for (int i = 1; i < argc; ++i) {
    // --refuse needs a following argument or it falls to the usage error; given twice, the last
    // TEXT wins.
    if (std::strcmp(argv[i], "--refuse") == 0 && i + 1 < argc) {
      server.refuse = argv[++i];
    } else {
      g_printerr("usage: solvane-stub-notifications [--refuse TEXT]\n");
      return 64;
    }
  }
  GError* error = nullptr;
  server.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!server.bus) {
    g_printerr("solvane-stub-notifications: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // Static, because GDBus keeps using this pointer for as long as the object stays registered.
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so it already answers calls when
  // "ready" is printed.
  if (!g_dbus_connection_register_object(server.bus, kPath, node->interfaces[0], &vtable, &server, nullptr, &error)) {
    g_printerr("solvane-stub-notifications: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  solvane::stubs::own_name(server.bus, kName, loop);
  // Only the name-lost handler quits this loop.
  g_main_loop_run(loop);
  return 2;
}
