/*
 * Reads the program's tray item, its menu and its keyring entry for the end-to-end tests, over the
 * session D-Bus and through secret-tool. Every bus request goes through call, which shares one
 * session connection, waits at most a fixed time and returns the reply owned by a Variant, or null
 * on any error; callers turn null into nullopt or false. tray_bus_name finds the item's bus name
 * from its owner pid, and the other tray functions take that name to read properties, draw the
 * icon with its tooltip, or click a menu entry by label.
 */
#include "desktop.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>
#include <vector>

#include "harness.hpp"

namespace solvane::e2e {

namespace {

// Bounds each synchronous bus call, so a missing or hung tray item costs at most five seconds
// instead of blocking the test.
constexpr int CALL_TIMEOUT_MS = 5000;

// Lets unique_ptr drop a GVariant reference, so every reply and child value taken below is
// released on every return path.
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

GDBusConnection* session_bus() {
  // Opened once on first use and shared by all calls for the rest of the process; a failure to
  // connect is not retried.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

Variant call(const std::string& bus_name, const char* path, const char* interface, const char* method, GVariant* args,
             const char* reply_type) {
  GError* error = nullptr;
  // A non-null reply_type makes GDBus check the reply's signature, so callers can unpack with that
  // format without checking again; null accepts any reply.
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), bus_name.c_str(), path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  // The error text is dropped: callers only see a null Variant.
  if (error) g_error_free(error);
  return Variant(reply);
}

// Reads one StatusNotifierItem property through Properties.Get and unwraps the (v) box, so the
// caller gets the property's own value, whose type it must still check.
Variant tray_property(const std::string& bus_name, const char* name) {
  Variant reply = call(bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

// Depth-first search of a com.canonical.dbusmenu layout (ia{sv}av) for a label.
std::optional<int> find_menu_item(GVariant* node, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The @ formats take new references to the properties dictionary and the child array, which the
  // owners on the next line release.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  Variant props_owner(properties), children_owner(children);
  const gchar* text = nullptr;
  // The label must match exactly; a node is tested before its children, so a parent wins over a
  // child with the same label.
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) return id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // Each child arrives boxed in a variant (av) and is unwrapped before recursing; the first match
  // in depth-first order ends the search.
  while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
    Variant boxed_owner(boxed);
    Variant child(g_variant_get_variant(boxed));
    if (auto found = find_menu_item(child.get(), label)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tray_bus_name(pid_t pid) {
  Variant reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (!reply) return std::nullopt;
  // For pid 4321 the prefix is "org.kde.StatusNotifierItem-4321-"; the trailing dash keeps pid 43
  // from matching it.
  const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  std::optional<std::string> found;
  const gchar* name = nullptr;
  // The &s format borrows each string only until the next step, so a match is copied into found;
  // if several names match, the last one listed wins.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::string_view(name).starts_with(prefix)) found = name;
  }
  g_variant_iter_free(names);
  return found;
}

std::optional<std::string> tray_tooltip(const std::string& bus_name) {
  Variant tooltip = tray_property(bus_name, "ToolTip");
  // ToolTip is (icon name, icon pixmaps, title, description); any other shape counts as no
  // tooltip.
  if (!tooltip || !g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) return std::nullopt;
  const gchar* title = nullptr;
  const gchar* description = nullptr;
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
  // An empty title falls back to the description, which may itself be empty.
  return std::string(*title ? title : description);
}

// nullopt means the picture could not be read; false means it was read but holds too few
// badge-coloured pixels.
std::optional<bool> tray_shows_badge(const std::string& bus_name) {
  Variant pixmaps = tray_property(bus_name, "IconPixmap");
  if (!pixmaps || !g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")) ||
      g_variant_n_children(pixmaps.get()) == 0) {
    return std::nullopt;
  }
  // Only the first pixmap is examined; each entry is (width, height, bytes), so child 2 is the
  // pixel data.
  Variant first(g_variant_get_child_value(pixmaps.get(), 0));
  Variant bytes(g_variant_get_child_value(first.get(), 2));
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
  // ARGB32 in network byte order; the badge is the red #FF3B30.
  long red = 0;
  // A pixel counts when fully opaque with red at least 235, green 40 to 80 and blue 30 to 70; i +
  // 3 < size skips a trailing partial pixel, and 20 such pixels make a badge.
  for (gsize i = 0; i + 3 < size; i += 4) {
    if (argb[i] == 255 && argb[i + 1] >= 235 && argb[i + 2] >= 40 && argb[i + 2] <= 80 && argb[i + 3] >= 30 &&
        argb[i + 3] <= 70) {
      ++red;
    }
  }
  return red >= 20;
}

// The first exported pixmap is saved as a temporary PNG beside path, then convert draws a 440x56
// dark strip with that icon scaled to 32x32 at (12,12) and the tooltip text to its right; the
// temporary icon is removed whatever convert returned.
bool draw_tray_with_tooltip(const std::string& bus_name, const std::filesystem::path& path) {
  auto text = tray_tooltip(bus_name);
  Variant pixmaps = tray_property(bus_name, "IconPixmap");
  if (!text || !pixmaps || !g_variant_is_of_type(pixmaps.get(), G_VARIANT_TYPE("a(iiay)")) ||
      g_variant_n_children(pixmaps.get()) == 0) {
    return false;
  }
  Variant first(g_variant_get_child_value(pixmaps.get(), 0));
  gint32 width = 0, height = 0;
  g_variant_get(first.get(), "(ii@ay)", &width, &height, nullptr);
  Variant bytes(g_variant_get_child_value(first.get(), 2));
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
  // The byte count must be exactly width*height*4, e.g. 1936 for a 22x22 icon, so the copy loop
  // never reads past the data.
  if (width <= 0 || height <= 0 || size != static_cast<gsize>(width) * height * 4) return false;
  // ARGB32 in network byte order to the RGBA rows of a pixbuf.
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guchar* rows = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guint8* from = argb + (static_cast<gsize>(y) * width + x) * 4;
      // Pixbuf rows may be padded, so the target uses the rowstride while source rows are packed.
      guchar* to = rows + y * stride + x * 4;
      // Moves alpha from first to last: source A,R,G,B becomes R,G,B,A.
      to[0] = from[1], to[1] = from[2], to[2] = from[3], to[3] = from[0];
    }
  }
  auto icon_path = path.parent_path() / (path.stem().string() + "-icon.png");
  bool saved = gdk_pixbuf_save(icon, icon_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  if (!saved) return false;
  // The point filter keeps the small icon's pixels sharp when it is enlarged to 32x32.
  Output drawn =
      run({"convert",    "-size", "440x56", "xc:#2b2f33", "(",         icon_path.string(), "-filter", "point",
           "-resize",    "32x32", ")",      "-geometry",  "+12+12",    "-composite",       "-font",   "DejaVu-Sans",
           "-pointsize", "15",    "-fill",  "#f2f2f2",    "-annotate", "+56+33",           *text,     path.string()});
  std::filesystem::remove(icon_path);
  return drawn.code == 0;
}

// Fetches the whole layout from the root (parent 0, depth -1) with only the label property, finds
// the item's id and sends it a clicked event; true means the event call was answered, not that the
// item acted.
bool tray_menu_choose(const std::string& bus_name, const std::string& label) {
  static const char* const properties[] = {"label", nullptr};
  Variant layout = call(bus_name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii^as)", 0, -1, properties), "(u(ia{sv}av))");
  if (!layout) return false;
  // Child 1 of (u(ia{sv}av)) is the root node; child 0 is the layout revision.
  Variant root(g_variant_get_child_value(layout.get(), 1));
  auto id = find_menu_item(root.get(), label);
  if (!id) return false;
  Variant done = call(bus_name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  return done != nullptr;
}

std::optional<std::string> keyring_device_token() {
  Output out = run({"secret-tool", "lookup", "service", "duro.morvek.solvane", "account", "device-token"});
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  // Trailing newlines are stripped first, so an entry of only newlines counts as absent, like a
  // failed lookup.
  if (out.code != 0 || out.out.empty()) return std::nullopt;
  return out.out;
}

}  // namespace solvane::e2e
