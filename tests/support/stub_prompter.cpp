// solvane-stub-prompter: a keyring prompter for tests that dismisses every
// prompt.
//
// A keyring daemon asks the desktop's system prompter, at the bus name
// org.gnome.keyring.SystemPrompter, to show its unlock dialog. Where a
// prompter is installed the bus starts it on the first prompt, and under Xvfb
// its dialog then waits for an answer that never comes; where none is, the
// keyring dismisses the prompt. Owning the name first makes both the same:
// every BeginPrompting is refused, which the keyring takes as a prompt it
// cannot show, so it dismisses the caller's Unlock at once.
//
// Prints one JSON line per event on standard output:
//   {"event":"ready","name":...,"unique_name":...}   the name is owned
//   {"event":"begin-prompting","callback":...,"sender":...}   refused
//   {"event":"name-lost","name":...}                 exit code 2
// Stop it with SIGTERM.
#include <gio/gio.h>

#include "stub_common.hpp"

namespace {

using solvane::stubs::emit;

constexpr const char* kName = "org.gnome.keyring.SystemPrompter";
constexpr const char* kPath = "/org/gnome/keyring/Prompter";
constexpr const char* kXml = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
  </interface>
</node>)";

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
  const gchar* callback = nullptr;
  g_variant_get(params, "(&o)", &callback);
  emit({{"event", "begin-prompting"}, {"callback", callback}, {"sender", sender}});
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                             "the test prompter dismisses every prompt");
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_printerr("solvane-stub-prompter: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, &error)) {
    g_printerr("solvane-stub-prompter: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  solvane::stubs::own_name(bus, kName, loop);
  g_main_loop_run(loop);
  return 2;
}
