#pragma once
// Small GLib helpers shared by the desktop facilities: owning pointers for
// GLib objects and the one place where a GError becomes a plain text.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace solvane::platform::glib {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Obj = std::unique_ptr<T, ObjectUnref>;

// A GList that owns a reference to each of its objects.
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using Chars = std::unique_ptr<gchar, GFree>;

// The display text of a GError. A D-Bus error arrives as
// "GDBus.Error:org.example.Name: message"; the remote name adds nothing for a
// reader, so only the message is kept. An error without a message becomes
// its domain and code, so the text is never empty.
inline std::string error_text(const GError* error) {
  if (!error) return "unknown error";
  GError* copy = g_error_copy(error);
  if (g_dbus_error_is_remote_error(copy)) g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "";
  if (text.empty()) text = std::string(g_quark_to_string(copy->domain)) + " error " + std::to_string(copy->code);
  g_error_free(copy);
  return text;
}

}  // namespace solvane::platform::glib
