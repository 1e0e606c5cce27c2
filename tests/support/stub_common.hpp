#pragma once
// Shared by the stub desktop services: one JSON object per line on standard
// output, flushed at once, so a test or a script can follow what the stub
// was asked to do while it runs.
#include <gio/gio.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace solvane::stubs {

inline void emit(const nlohmann::json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string str(GVariant* v) { return v ? g_variant_get_string(v, nullptr) : ""; }

// Owns `name` on the session bus; "ready" is printed once it is owned. Losing
// the name (or never getting it) ends the stub with exit code 2.
inline guint own_name(GDBusConnection* bus, const char* name, GMainLoop* loop) {
  return g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const gchar* n, gpointer) {
        emit({{"event", "ready"}, {"name", n}, {"unique_name", g_dbus_connection_get_unique_name(c)}});
      },
      [](GDBusConnection*, const gchar* n, gpointer l) {
        emit({{"event", "name-lost"}, {"name", n}});
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
}

}  // namespace solvane::stubs
