// The tray icon as a StatusNotifierItem, seen the way a panel sees it: a
// watcher that records the registration, and a second bus connection that
// reads the item's properties, calls its methods and drives its menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/log.hpp"

namespace solvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::pump_until;
using testing::stub_path;

// Lets Variant own exactly one GVariant reference; call() and property() hand their replies to it,
// and a failed call yields an empty Variant.
struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// A panel's own connection to the session bus.
class Host {
 public:
  // The Host has its own connection, so its calls reach the tray from a different bus peer, as a
  // panel's would.
  Host() { conn_ = testing::open_bus_connection(); }
  ~Host() {
    // Subscriptions are dropped before the connection; counters_ is destroyed only after this
    // body, so no subscription is left pointing at a freed counter.
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
    g_object_unref(conn_);
  }

  // Calls and waits while the test thread's main context runs, since the
  // item answers from that context.
  Variant call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
               std::string* error_text = nullptr) {
    // Lives on call()'s stack and is filled in by the reply callback; the 6 s wait is longer than
    // the 5000 ms call timeout, so a timeout comes back as an error before the wait ends.
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } pending;
    g_dbus_connection_call(
        conn_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* e = nullptr;
          // The reply is null whenever `e` is set, and the message is copied before the GError is
          // freed.
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          if (e) {
            p->error = e->message;
            g_error_free(e);
          }
          p->done = true;
        },
        &pending);
    // The callback only runs while the test thread's main context is iterated, and pump_until does
    // that iterating.
    pump_until([&] { return pending.done; }, 6s);
    if (error_text) *error_text = pending.error;
    // On failure the Variant is empty and error_text holds the bus's message.
    return Variant(pending.reply);
  }

  Variant property(const std::string& dest, const char* name) {
    // Properties.Get answers "(v)"; the variant is unwrapped so callers get the value itself, for
    // example IconPixmap's array of (width, height, bytes).
    auto reply = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    // g_variant_get with "v" hands out a new reference, which the returned Variant now owns.
    return Variant(inner);
  }

  // Whether `name` has an owner on the bus.
  bool has_owner(const std::string& name) {
    // Asks the bus daemon itself rather than the tray.
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    // A failed call also counts as no owner.
    return owned != FALSE;
  }

  // Counts the signals `name` of the item interface.
  int* count_signal(const char* name) {
    // Each counter is on the heap, so its address stays the same as the vector grows; the
    // subscription keeps the raw pointer as user data.
    counters_.push_back(std::make_unique<int>(0));
    int* counter = counters_.back().get();
    // Matches signals from any sender, by interface, member and object path only.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.kde.StatusNotifierItem", name, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer c) {
          ++*static_cast<int*>(c);
        },
        counter, nullptr));
    return counter;
  }

 private:
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> subscriptions_;
  std::vector<std::unique_ptr<int>> counters_;
};

// The tests give four bytes per pixel in RGBA order, so a 2 by 1 picture has 8 bytes.
shell::Image picture(std::vector<std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
  return shell::Image{std::move(rgba), w, h};
}

std::vector<std::uint8_t> bytes_of(GVariant* ay) {
  gsize n = 0;
  // Element size 1: the bytes of an "ay" are copied as they are.
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(ay, &n, 1));
  return {data, data + n};
}

class Tray : public ::testing::Test {
 protected:
  SniTrayOptions options() {
    SniTrayOptions o;
    o.id = "main";
    // 2 by 1: half-transparent red, opaque green.
    o.icon = picture({255, 0, 0, 128, 0, 255, 0, 255}, 2, 1);
    o.tooltip = "MORVEK Solvane";
    auto item = [](const char* id, const char* text, bool enabled = true,
                   std::optional<std::string> accel = std::nullopt) {
      return shell::MenuItem{id, text, enabled, std::move(accel)};
    };
    // The separators are rows too, which is why the menu test expects seven rows and finds quit at
    // index 6.
    o.menu = {item("open", "Open Solvane"),
              item("check_now", "Check for attention now"),
              shell::MenuSeparator{},
              item("snake_case", "Sign out / revoke_device"),
              item("off", "Not now", false),
              shell::MenuSeparator{},
              item("quit", "Quit MORVEK Solvane", true, "Ctrl+Shift+Q")};
    // The handlers only record; tests read chosen and events after the bus call has been answered.
    o.on_menu = [this](const std::string& id) { chosen.push_back(id); };
    o.on_icon = [this](const shell::TrayIconEvent& e) { events.push_back(e); };
    return o;
  }
  std::unique_ptr<SniTray> make_tray(SniTrayOptions o) {
    auto tray = SniTray::create(std::move(o));
    EXPECT_TRUE(tray.has_value()) << tray.error();
    // On failure the error is reported and null returned, so the caller's ASSERT_TRUE(tray) stops
    // the test.
    return tray ? std::move(*tray) : nullptr;
  }
  // A tray registered with a running watcher.
  std::unique_ptr<SniTray> registered_tray() {
    // The watcher is started and ready before the tray exists, so the registration happens while
    // the tray is being made.
    watcher_ = std::make_unique<Child>(std::vector<std::string>{stub_path("solvane-stub-watcher")});
    EXPECT_TRUE(watcher_->next_event("ready"));
    auto tray = make_tray(options());
    auto reg = watcher_->next_event("register");
    EXPECT_TRUE(reg);
    if (reg) {
      // The watcher reports the tray's own bus name as the registered service.
      EXPECT_EQ((*reg)["service"], tray->bus_name());
    }
    return tray;
  }

  std::vector<std::string> chosen;
  std::vector<shell::TrayIconEvent> events;
  std::unique_ptr<Child> watcher_;
  // Constructed with each test, so every test has a fresh panel connection.
  Host host;
};

TEST_F(Tray, RegistersWheneverAWatcherAppears) {
  // No watcher yet: the tray is made all the same.
  auto tray = make_tray(options());
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id(), "main");
  // The name is "org.kde.StatusNotifierItem-", the process id and a further dash-separated part;
  // with pid 4242 the prefix is "org.kde.StatusNotifierItem-4242-".
  EXPECT_TRUE(tray->bus_name().starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-"));

  // Each watcher ends with its iteration, and the next one started receives a fresh registration,
  // so the tray registers again with every watcher that appears, not just the first.
  for (int watcher_run = 0; watcher_run < 2; ++watcher_run) {
    SCOPED_TRACE(watcher_run);
    Child watcher({stub_path("solvane-stub-watcher")});
    ASSERT_TRUE(watcher.next_event("ready"));
    auto reg = watcher.next_event("register");
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["service"], tray->bus_name());
  }

  // The item's name goes with the tray, and the watcher sees it go.
  Child watcher({stub_path("solvane-stub-watcher")});
  ASSERT_TRUE(watcher.next_event("register"));
  // Dropping the tray gives up its bus name, which the watcher reports as an unregistration.
  tray.reset();
  EXPECT_TRUE(watcher.next_event("unregister"));
}

TEST_F(Tray, PublishesPictureTooltipAndMenuAsAPanelReadsThem) {
  auto tray = registered_tray();
  ASSERT_TRUE(tray);
  const auto& name = tray->bus_name();

  auto pixmaps = host.property(name, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  // One picture was set, so there is one pixmap.
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 w = 0, h = 0;
  GVariant* data = nullptr;
  // "@ay" hands out data as a new reference, released after the check; each RGBA pixel moves its
  // alpha to the front, so 255,0,0,128 becomes 128,255,0,0.
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &w, &h, &data);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // ARGB, network byte order.
  EXPECT_EQ(bytes_of(data), (std::vector<std::uint8_t>{128, 255, 0, 0, 255, 0, 255, 0}));
  g_variant_unref(data);

  auto tooltip = host.property(name, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* title = nullptr;
  // ToolTip is (icon name, pixmaps, title, text); child 2 is the title, borrowed with "&s" from
  // tooltip.
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "MORVEK Solvane");

  struct Expect {
    const char* name;
    const char* printed;
  };
  for (auto [prop, printed] :
       {Expect{"Id", "'main'"}, Expect{"ItemIsMenu", "false"}, Expect{"Menu", "objectpath '/MenuBar'"},
        Expect{"Status", "'Active'"}, Expect{"Category", "'ApplicationStatus'"}, Expect{"Title", "'MORVEK Solvane'"}}) {
    SCOPED_TRACE(prop);
    auto v = host.property(name, prop);
    ASSERT_TRUE(v);
    // Printed with type annotations, strings come out quoted and the menu path carries an
    // "objectpath" prefix.
    gchar* text = g_variant_print(v.get(), TRUE);
    EXPECT_STREQ(text, printed);
    g_free(text);
  }
}

TEST_F(Tray, ChangesAnnounceThemselves) {
  auto tray = registered_tray();
  ASSERT_TRUE(tray);
  int* new_icon = host.count_signal("NewIcon");
  int* new_tooltip = host.count_signal("NewToolTip");
  pump_until([] { return false; }, 100ms);  // the subscriptions reach the bus

  ASSERT_TRUE(tray->set_icon(picture({1, 2, 3, 4}, 1, 1)).has_value());
  ASSERT_TRUE(tray->set_tooltip("MORVEK Solvane - 3 items need attention").has_value());
  // Each change is announced exactly once.
  EXPECT_TRUE(pump_until([&] { return *new_icon == 1 && *new_tooltip == 1; }));
  // The picture and tooltip already shown, set again (as every attention
  // update does), succeed without a second announcement.
  ASSERT_TRUE(tray->set_icon(picture({1, 2, 3, 4}, 1, 1)).has_value());
  ASSERT_TRUE(tray->set_tooltip("MORVEK Solvane - 3 items need attention").has_value());

  auto pixmaps = host.property(tray->bus_name(), "IconPixmap");
  GVariant* data = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", nullptr, nullptr, &data);
  // The pixel 1,2,3,4 in RGBA reads back as 4,1,2,3 in ARGB.
  EXPECT_EQ(bytes_of(data), (std::vector<std::uint8_t>{4, 1, 2, 3}));
  g_variant_unref(data);
  auto tooltip = host.property(tray->bus_name(), "ToolTip");
  const gchar* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "MORVEK Solvane - 3 items need attention");

  // A picture whose pixels do not fit its size is refused and changes nothing.
  auto bad = tray->set_icon(picture({1, 2, 3}, 1, 1));
  EXPECT_FALSE(bad.has_value());
  // A 0 by 0 picture with no bytes is refused as well.
  EXPECT_FALSE(tray->set_icon(picture({}, 0, 0)).has_value());
  // Waits long enough for any stray signal to arrive before the counts are checked.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(*new_icon, 1);
  EXPECT_EQ(*new_tooltip, 1);
}

TEST_F(Tray, ClicksOnTheIconReachTheIconHandler) {
  auto tray = registered_tray();
  ASSERT_TRUE(tray);
  const char* iface = "org.kde.StatusNotifierItem";
  struct Case {
    const char* method;
    GVariant* (*args)();
    std::optional<shell::MouseButton> button;
  };
  // Activate maps to Left, SecondaryActivate to Middle and ContextMenu to Right, each seen as one
  // click with the button up; Scroll succeeds but reaches no icon handler.
  const Case cases[] = {
      {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, shell::MouseButton::Left},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, shell::MouseButton::Middle},
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, shell::MouseButton::Right},
      {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    events.clear();
    std::string error;
    host.call(tray->bus_name(), "/StatusNotifierItem", iface, c.method, c.args(), &error);
    EXPECT_EQ(error, "");
    if (!c.button) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, shell::TrayIconEvent::Kind::Click);
    EXPECT_EQ(events[0].button, *c.button);
    EXPECT_EQ(events[0].state, shell::ButtonState::Up);
  }
}

TEST_F(Tray, AHandlerThatThrowsIsLoggedAndTheTrayGoesOn) {
  std::vector<std::string> lines;
  // The sink captures into `lines` and is cleared before the test ends, so nothing logs into the
  // vector after it is gone.
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto o = options();
  o.on_icon = [](const shell::TrayIconEvent&) { throw std::runtime_error("boom"); };
  auto tray = make_tray(std::move(o));
  ASSERT_TRUE(tray);
  // The item's bus name is taken asynchronously; a call before that finds nobody.
  ASSERT_TRUE(pump_until([&] { return host.has_owner(tray->bus_name()); }, 5s));
  std::string error;
  // Two calls show that the tray still answers after a throw and that each throw is logged once.
  for (int i = 0; i < 2; ++i) {
    host.call(tray->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
              g_variant_new("(ii)", 0, 0), &error);
    EXPECT_EQ(error, "");
  }
  set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>(2, "[solvane-tray] tray icon handler failed: boom")));
}

struct MenuRow {
  gint32 id;
  std::string type;
  std::string label;
  bool enabled;
  std::string shortcut;
};

std::vector<MenuRow> menu_rows(GVariant* layout) {
  // layout: (ia{sv}av), the children are variants of the same form.
  std::vector<MenuRow> rows;
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // Defaults for properties the item leaves out: a standard, enabled row with no label or
    // shortcut.
    MenuRow row{0, "standard", "", true, ""};
    GVariant* props = nullptr;
    // Passing nullptr for the "av" skips the row's own children.
    g_variant_get(child, "(i@a{sv}av)", &row.id, &props, nullptr);
    const gchar* s = nullptr;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "type", "&s", &s)) row.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
    if (g_variant_lookup(props, "enabled", "b", &b)) row.enabled = b;
    if (GVariant* keys = g_variant_lookup_value(props, "shortcut", nullptr)) {
      // Printed without type annotations, for example [['Control', 'Shift', 'q']].
      gchar* text = g_variant_print(keys, FALSE);
      row.shortcut = text;
      g_free(text);
      g_variant_unref(keys);
    }
    rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return rows;
}

TEST_F(Tray, MenuShowsItsItemsAndReportsTheChosenIdentifier) {
  auto tray = registered_tray();
  ASSERT_TRUE(tray);
  const auto& name = tray->bus_name();
  const char* iface = "com.canonical.dbusmenu";

  Variant reply;
  // The menu is exported once its own connection is ready.
  pump_until(
      [&] {
        const gchar* none[] = {nullptr};
        // Asks for the root (0) to unlimited depth (-1) with every property; the call is retried
        // until the menu's connection answers.
        reply = host.call(name, "/MenuBar", iface, "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
        return reply != nullptr;
      },
      5s);
  ASSERT_TRUE(reply);
  // The reply is (revision, layout); child 1 is the layout.
  GVariant* layout = g_variant_get_child_value(reply.get(), 1);
  auto rows = menu_rows(layout);
  g_variant_unref(layout);

  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"standard", "Open Solvane", true},
      {"standard", "Check for attention now", true},
      {"separator", "", true},
      {"standard", "Sign out / revoke__device", true},  // "_" is doubled: no access key
      {"standard", "Not now", false},
      {"separator", "", true},
      {"standard", "Quit MORVEK Solvane", true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].type, std::get<0>(expected[i]));
    EXPECT_EQ(rows[i].label, std::get<1>(expected[i]));
    EXPECT_EQ(rows[i].enabled, std::get<2>(expected[i]));
    // "Ctrl+Shift+Q" is published as Control, Shift and a lower-case q.
    EXPECT_EQ(rows[i].shortcut, i == 6 ? "[['Control', 'Shift', 'q']]" : "");
  }

  auto click = [&](gint32 id) {
    std::string error;
    // A "clicked" event with empty data and timestamp 0; the short wait that follows lets on_menu
    // run before the next click.
    host.call(name, "/MenuBar", iface, "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
              &error);
    EXPECT_EQ(error, "");
    pump_until([] { return false; }, 50ms);
  };
  click(rows[6].id);
  click(rows[0].id);
  click(rows[3].id);
  click(rows[2].id);  // a separator chooses nothing
  // The identifiers come back in click order, and the separator's click adds none.
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open", "snake_case"}));
}

}  // namespace
}  // namespace solvane::platform
