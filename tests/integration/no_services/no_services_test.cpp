// The desktop facilities on a bus where the services they need are absent
// or never answer: each call fails with a text, in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"

namespace solvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole process talks to a bus with nothing activatable on it. Set
// before anything connects, since GLib keeps one session bus per process.
class BareBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<testing::BareBus>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override {
    // GLib ends a process whose session bus goes away; here that is expected.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    bus_.reset();
  }
  std::unique_ptr<testing::BareBus> bus_;
};
auto* const bus_environment =
    static_cast<BareBusEnvironment*>(::testing::AddGlobalTestEnvironment(new BareBusEnvironment));

// Owns a name on the bus and drops every call sent to it: a service that is
// there but never answers (as a keyring stuck behind a prompt would look).
class SilentOwner {
 public:
  explicit SilentOwner(const char* name) {
    conn_ = testing::open_bus_connection(bus_environment->bus_->address());
    g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(m);
            return nullptr;
          }
          return m;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    EXPECT_EQ(result, 1u) << "could not own " << name;
  }
  ~SilentOwner() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(NoServices, VaultWithoutSecretServiceFailsAtOnce) {
  auto vault = make_secret_service_vault();
  auto entry = vault->open("solvane.test.absent", "device-token");
  ASSERT_TRUE(entry.has_value());
  auto took = timed([&] {
    auto r = (*entry)->read();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().no_entry());
    EXPECT_NE(r.error().text.find("org.freedesktop.secrets"), std::string::npos) << r.error().text;
    auto w = (*entry)->write("token");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().text.find("org.freedesktop.secrets"), std::string::npos) << w.error().text;
    auto d = (*entry)->remove();
    ASSERT_FALSE(d.has_value());
    EXPECT_FALSE(d.error().no_entry());
    EXPECT_NE(d.error().text.find("org.freedesktop.secrets"), std::string::npos) << d.error().text;
  });
  EXPECT_LT(took, 5s);
}

TEST(NoServices, VaultGivesUpOnASilentSecretService) {
  SilentOwner silent("org.freedesktop.secrets");
  auto vault = make_secret_service_vault(400ms);
  auto entry = vault->open("solvane.test.silent", "device-token");
  ASSERT_TRUE(entry.has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    shell::VaultExpected<std::string> r;
    auto took = timed([&] { r = (*entry)->read(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "the Secret Service did not answer within 400ms");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
  }
  shell::VaultExpected<void> w;
  auto took = timed([&] { w = (*entry)->write("token"); });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, "the Secret Service did not answer within 400ms");
  EXPECT_LT(took, 3s);
}

TEST(NoServices, NotificationWithoutServerIsRefused) {
  auto notifications = make_desktop_notifications();
  shell::Status shown;
  auto took = timed([&] { shown = notifications->show("MORVEK Solvane", "1 item need your review."); });
  ASSERT_FALSE(shown.has_value());
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace solvane::platform
