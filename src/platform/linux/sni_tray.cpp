// The tray icon as a StatusNotifierItem on the session bus, its menu
// exported through libdbusmenu-glib. One class per D-Bus role: the item
// object, its registration with the watcher, and the exported menu.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "platform/linux/desktop_glib.hpp"
#include "support/log.hpp"

namespace solvane::platform {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The item's own bus name is this prefix plus "-pid-counter", built in the constructor.
constexpr const char* kItemNamePrefix = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Serves both as the dbusmenu server's object path and as the value of the Menu property.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kLogTag = "solvane-tray";

// Parsed once in start(); only the members listed here reach on_method and on_get_property, and
// with no set_property handler every property stays read-only.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Runs a handler of the program from inside a GLib callback: nothing may
// unwind through the C frames above us.
template <class F>
void guarded_call(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logf(kLogTag, "{} failed: {}", what, e.what());
  } catch (...) {
    logf(kLogTag, "{} failed", what);
  }
}

// Example: a 22x22 picture needs 22*22*4 = 1936 RGBA bytes. The size_t product keeps 4096*4096*4
// from overflowing, and the 4096 limit keeps the gint32 casts in pixmap_array in range.
shell::Status check_image(const shell::Image& image) {
  if (image.width == 0 || image.height == 0) return shell::fail("the tray picture is empty");
  if (image.width > 4096 || image.height > 4096) return shell::fail("the tray picture is too large");
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return shell::fail("the tray picture's pixel data does not match its size");
  }
  return {};
}

// IconPixmap wants ARGB32 in network byte order: per pixel the bytes A, R,
// G, B. Our pictures are RGBA, not premultiplied, rows without padding.
GVariant* pixmap_array(const shell::Image* image) {
  // A null image gives an empty array, which is what the overlay, attention and tooltip pixmaps
  // report.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    // The caller has passed the picture through check_image, so rgba holds exactly n*4 bytes.
    std::size_t n = std::size_t{image->width} * image->height;
    auto* argb = static_cast<guint8*>(g_malloc(n * 4));
    const std::uint8_t* src = image->rgba.data();
    for (std::size_t i = 0; i < n; ++i, src += 4) {
      // Example: RGBA bytes 10,20,30,255 become 255,10,20,30.
      argb[i * 4 + 0] = src[3];
      argb[i * 4 + 1] = src[0];
      argb[i * 4 + 2] = src[1];
      argb[i * 4 + 3] = src[2];
    }
    // The variant takes the buffer without a copy; g_free releases it when the variant is
    // finalised.
    GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, n * 4, TRUE, g_free, argb);
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(image->width), static_cast<gint32>(image->height), bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu labels treat "_" as the mark of an access key; a literal one is
// written twice.
std::string menu_label(std::string_view text) {
  // Example: "Save_as" becomes "Save__as", shown as "Save_as" with no access key.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// "Ctrl+Shift+Q" as dbusmenu's shortcut property: [["Control","Shift","q"]].
GVariant* shortcut_variant(std::string_view accelerator) {
  // Splits at '+'. Trace for "Ctrl++": the first '+' at 4 gives "Ctrl"; at start 5 the '+' is also
  // the last character, so it becomes the key itself, giving ["Control","+"].
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;  // "Ctrl++"
    auto part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!part.empty()) parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Nothing but separators, for example "" or "+": the caller then sets no shortcut.
  if (parts.empty()) return nullptr;
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    std::string lower;
    for (char c : p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only parts before the last are treated as modifiers; an unknown one passes through as
    // written.
    if (i + 1 < parts.size()) {
      if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") {
        p = "Control";
      } else if (lower == "shift") {
        p = "Shift";
      } else if (lower == "alt" || lower == "option") {
        p = "Alt";
      } else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command") {
        p = "Super";
      }
    } else if (p.size() == 1) {
      p = lower;
    }
    g_variant_builder_add(&keys, "s", p.c_str());
  }
  GVariantBuilder outer;
  g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
  // The property is a list of key combinations; this menu only ever gives one.
  g_variant_builder_add_value(&outer, g_variant_builder_end(&keys));
  return g_variant_builder_end(&outer);
}

// The com.canonical.dbusmenu role: the menu's items exported at /MenuBar.
// A chosen item reports its own identifier.
class DbusMenuExport {
 public:
  // Builds the root with one child per entry, in order, and exports it. Each non-separator item
  // gets one Choice, so its activation reports mi.id to on_choose_.
  DbusMenuExport(const std::vector<shell::MenuEntry>& entries, std::function<void(const std::string&)> on_choose)
      : on_choose_(std::move(on_choose)) {
    root_ = dbusmenu_menuitem_new();
    for (const auto& entry : entries) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (std::holds_alternative<shell::MenuSeparator>(entry)) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        const auto& mi = std::get<shell::MenuItem>(entry);
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(mi.text).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, mi.enabled);
        if (mi.accelerator) {
          if (GVariant* keys = shortcut_variant(*mi.accelerator)) {
            dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, keys);
          }
        }
        // Choices are pushed only for non-separators, in child order, which the signal loop below
        // relies on to pair them up.
        choices_.push_back(Choice{this, mi.id});
      }
      dbusmenu_menuitem_child_append(root_, item);
      // child_append takes its own reference, so dropping ours leaves the root as sole owner.
      g_object_unref(item);  // the root holds it
    }
    // Connected once every choice is in place, so the pointers stay valid.
    size_t next = 0;
    // Separators are skipped by their type property, so next walks choices_ in the same order the
    // items were pushed.
    GList* children = dbusmenu_menuitem_get_children(root_);
    for (GList* l = children; l; l = l->next) {
      auto* item = DBUSMENU_MENUITEM(l->data);
      if (g_strcmp0(dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TYPE),
                    DBUSMENU_CLIENT_TYPES_SEPARATOR) == 0) {
        continue;
      }
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated), &choices_[next++]);
    }
    // The server makes the tree visible on the bus only now, after every item and handler is set.
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);
  }
  // Handlers are disconnected first so no activation can reach a Choice in the vector being freed;
  // the server is released before the root it exports.
  ~DbusMenuExport() {
    GList* children = dbusmenu_menuitem_get_children(root_);
    for (GList* l = children; l; l = l->next) {
      g_signal_handlers_disconnect_matched(l->data, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(on_activated), nullptr);
    }
    g_object_unref(server_);
    g_object_unref(root_);
  }
  DbusMenuExport(const DbusMenuExport&) = delete;
  DbusMenuExport& operator=(const DbusMenuExport&) = delete;

 private:
  struct Choice {
    DbusMenuExport* owner;
    std::string id;
  };
  static void on_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* choice = static_cast<Choice*>(data);
    // Copies: the handler may end the application and with it this menu.
    auto fn = choice->owner->on_choose_;
    auto id = choice->id;
    if (fn) guarded_call("tray menu handler", [&] { fn(id); });
  }

  std::function<void(const std::string&)> on_choose_;
  std::vector<Choice> choices_;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
};

// Registration with org.kde.StatusNotifierWatcher, repeated whenever a
// watcher appears: a panel that restarts forgets every item, and with no
// watcher at all the icon is simply not shown.
class WatcherRegistration {
 public:
  // The watch calls on_appeared for a watcher that already exists as well as for later ones. It
  // carries this without a destroy notify, so the destructor must unwatch before the object goes.
  WatcherRegistration(GDBusConnection* bus, std::string item_name) : bus_(bus), item_name_(std::move(item_name)) {
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                            this, nullptr);
  }
  ~WatcherRegistration() {
    g_bus_unwatch_name(watch_);
    // A pending call then finishes as cancelled, and on_registered returns without touching this
    // object.
    if (pending_) g_cancellable_cancel(pending_);
    g_clear_object(&pending_);
  }
  WatcherRegistration(const WatcherRegistration&) = delete;
  WatcherRegistration& operator=(const WatcherRegistration&) = delete;

  // The item's bus name is owned: a watcher may look it up from now on.
  void name_owned() {
    // Owning the name and seeing the watcher can come in either order; whichever comes second
    // triggers the registration.
    owned_ = true;
    if (watcher_present_) register_now();
  }

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* r = static_cast<WatcherRegistration*>(self);
    r->watcher_present_ = true;
    if (r->owned_) r->register_now();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    // owned_ stays set, so the next watcher to appear gets a fresh registration.
    static_cast<WatcherRegistration*>(self)->watcher_present_ = false;
  }

  void register_now() {
    // A newer registration replaces an older one still in flight.
    if (pending_) g_cancellable_cancel(pending_);
    g_clear_object(&pending_);
    pending_ = g_cancellable_new();
    // NO_AUTO_START keeps the call from starting a watcher by bus activation; with none running
    // the call fails and is only logged.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           pending_, on_registered, this);
  }
  // The user data is ignored on purpose, as the existing note explains; only the reply and error
  // are read.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    glib::Error error(raw);
    if (reply) g_variant_unref(reply);
    // Cancelled: the registration was replaced or the item is gone. The
    // registration object is not touched here, it may be gone too.
    if (!error || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    logf(kLogTag, "registration with the tray watcher failed: {}", glib::error_text(error.get()));
  }

  GDBusConnection* bus_;
  std::string item_name_;
  guint watch_ = 0;
  bool owned_ = false;
  bool watcher_present_ = false;
  GCancellable* pending_ = nullptr;
};

// The org.kde.StatusNotifierItem object itself.
class StatusNotifierItem final : public SniTray {
 public:
  // Steps run in order: check the icon, get the session bus, construct, start. The bus reference
  // obtained here belongs to the item and is dropped in its destructor; a failing start() destroys
  // the item, and the destructor skips ids still zero.
  static shell::Expected<std::unique_ptr<SniTray>> create(SniTrayOptions options) {
    if (auto s = check_image(options.icon); !s) return shell::fail(s.error());
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!bus) {
      glib::Error error(raw);
      return shell::fail("cannot reach the session bus: " + glib::error_text(error.get()));
    }
    // new, not make_unique, since the constructor is private.
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(options)));
    if (auto s = item->start(); !s) return shell::fail(s.error());
    return std::unique_ptr<SniTray>(std::move(item));
  }

  // Teardown runs in reverse of start(): registration, bus name, object, menu; the bus reference
  // goes last because every step before uses it.
  ~StatusNotifierItem() override {
    registration_.reset();
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    menu_.reset();
    g_object_unref(bus_);
  }

  const std::string& id() const override { return options_.id; }
  const std::string& bus_name() const override { return bus_name_; }

  // The poller sets the same picture and tooltip every few seconds; a host
  // refetches and redraws on every signal, so only a real change is
  // announced.
  shell::Status set_icon(const shell::Image& image) override {
    if (auto s = check_image(image); !s) return s;
    if (image == options_.icon) return {};
    options_.icon = image;
    // The signal carries no data; the host then reads IconPixmap again through on_get_property.
    return emit("NewIcon");
  }

  shell::Status set_tooltip(std::string_view text) override {
    // Only ToolTip changes; title_ keeps the tooltip given at construction, so Title is not
    // updated.
    if (text == options_.tooltip) return {};
    options_.tooltip = std::string(text);
    return emit("NewToolTip");
  }

 private:
  StatusNotifierItem(GDBusConnection* bus, SniTrayOptions options)
      : bus_(bus), options_(std::move(options)), title_(options_.tooltip) {
    // Keeps names apart for several trays in one process: process 4242's first tray is
    // "org.kde.StatusNotifierItem-4242-1".
    static std::atomic<unsigned> counter{0};
    bus_name_ = std::string(kItemNamePrefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }

  shell::Status start() {
    // Parsed once per process and never freed; interfaces[0] is the single interface in kItemXml.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    GError* raw = nullptr;
    // The object must exist before the name is owned: a watcher looks at it
    // as soon as it learns the name.
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &raw);
    if (!object_id_) {
      glib::Error error(raw);
      return shell::fail("cannot export the tray icon: " + glib::error_text(error.get()));
    }
    // The lambda copies on_menu at the moment of the choice, so the call does not depend on
    // options_ surviving it.
    menu_ = std::make_unique<DbusMenuExport>(options_.menu, [this](const std::string& item_id) {
      auto fn = options_.on_menu;
      if (fn) fn(item_id);
    });
    // Made before the name is requested so on_name_acquired finds it in place.
    registration_ = std::make_unique<WatcherRegistration>(bus_, bus_name_);
    owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                             on_name_lost, this, nullptr);
    return {};
  }

  shell::Status emit(const char* signal) {
    GError* raw = nullptr;
    // A null destination broadcasts the signal to every listener on the bus.
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, &raw)) {
      glib::Error error(raw);
      return shell::fail(glib::error_text(error.get()));
    }
    return {};
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (item->registration_) item->registration_->name_owned();
  }
  // Only logged: the item stays exported and the registration is not withdrawn.
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    logf(kLogTag, "lost the bus name {}", name);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Answer first: the host waits for the reply, and the handler may take a
    // while (or end the application).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    shell::TrayIconEvent event;
    event.kind = shell::TrayIconEvent::Kind::Click;
    event.state = shell::ButtonState::Up;
    if (g_strcmp0(method, "Activate") == 0) {
      event.button = shell::MouseButton::Left;
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      // SecondaryActivate is reported as a middle click.
      event.button = shell::MouseButton::Middle;
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      // Hosts that read Menu show it themselves; this only arrives from a
      // host that cannot.
      event.button = shell::MouseButton::Right;
    } else {
      // The reply has already been sent, so an ignored Scroll still answers the host.
      return;  // Scroll
    }
    auto fn = item->options_.on_icon;
    if (fn) guarded_call("tray icon handler", [&] { fn(event); });
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    const auto& o = item->options_;
    std::string_view p(property);
    // Category and Status are fixed values: the item never asks for attention.
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(item->title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmap_array(&o.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_array(nullptr);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      // Empty names leave hosts to draw IconPixmap.
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      // (icon name, icon pixmaps, title, description): hosts show the title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_array(nullptr), o.tooltip.c_str(), "");
    }
    // ItemIsMenu false lets a left click reach Activate instead of opening
    // the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(o.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any other name, such as a property not in kItemXml, is refused with UnknownProperty.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* bus_;
  SniTrayOptions options_;
  std::string title_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  std::unique_ptr<DbusMenuExport> menu_;
  std::unique_ptr<WatcherRegistration> registration_;
};

}  // namespace

// The public entry point: the concrete StatusNotifierItem is hidden in this file's anonymous
// namespace.
shell::Expected<std::unique_ptr<SniTray>> SniTray::create(SniTrayOptions options) {
  return StatusNotifierItem::create(std::move(options));
}

}  // namespace solvane::platform
