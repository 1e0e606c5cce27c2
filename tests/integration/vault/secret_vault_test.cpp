// The Secret Service vault against the session's gnome-keyring (unlocked
// when the session starts).
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "platform/linux/desktop_glib.hpp"
#include "support/desktop_session.hpp"

namespace solvane::platform {
namespace {

using namespace std::chrono_literals;

std::string unique_service(const char* what) {
  return "solvane.test." + std::string(what) + "." + std::to_string(::getpid());
}

std::unique_ptr<shell::VaultEntry> open_entry(shell::CredentialVault& vault, const std::string& service,
                                              const std::string& account) {
  auto entry = vault.open(service, account);
  EXPECT_TRUE(entry.has_value()) << entry.error();
  return entry ? std::move(*entry) : nullptr;
}

// What another client of the keyring finds under the same attributes.
std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  const gchar* argv[] = {"secret-tool", "lookup", "service", service.c_str(), "account", account.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                    &status, nullptr)) {
    return std::nullopt;
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

TEST(SecretVault, StoresReadsOverwritesAndDeletes) {
  auto vault = make_secret_service_vault();
  auto service = unique_service("cycle");
  auto entry = open_entry(*vault, service, "device-token");
  ASSERT_TRUE(entry);

  auto missing = entry->read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().no_entry()) << missing.error().text;
  auto remove_missing = entry->remove();
  ASSERT_FALSE(remove_missing.has_value());
  EXPECT_TRUE(remove_missing.error().no_entry()) << remove_missing.error().text;

  ASSERT_TRUE(entry->write("first-token").has_value());
  EXPECT_EQ(entry->read().value_or(""), "first-token");
  EXPECT_EQ(secret_tool_lookup(service, "device-token"), "first-token");

  ASSERT_TRUE(entry->write("second-token").has_value());
  EXPECT_EQ(entry->read().value_or(""), "second-token");

  // A second handle on the same pair sees the same item; another account
  // of the same service does not.
  EXPECT_EQ(open_entry(*vault, service, "device-token")->read().value_or(""), "second-token");
  auto other = open_entry(*vault, service, "other-account")->read();
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().no_entry());

  ASSERT_TRUE(entry->remove().has_value());
  auto gone = entry->read();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().no_entry());
  EXPECT_EQ(secret_tool_lookup(service, "device-token"), std::nullopt);
  auto again = entry->remove();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().no_entry());
}

TEST(SecretVault, KeepsSecretsExactlyAsGiven) {
  struct Case {
    const char* name;
    std::string secret;
  };
  const Case cases[] = {
      {"blanks kept", "  padded token \t"},  {"empty", ""},
      {"utf-8", "t\xC3\xB6k\xC2\xB7n"},      {"embedded NUL", std::string("ab\0cd", 5)},
      {"long", std::string(16 * 1024, 'x')},
  };
  auto vault = make_secret_service_vault();
  auto service = unique_service("bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = open_entry(*vault, service, c.name);
    ASSERT_TRUE(entry->write(c.secret).has_value());
    // Both ways of reading: the lookup that may prompt and the search that
    // may not.
    for (auto prompt : {shell::VaultPrompt::Never, shell::VaultPrompt::Allowed}) {
      auto back = entry->read(prompt);
      ASSERT_TRUE(back.has_value()) << back.error().text;
      EXPECT_EQ(*back, c.secret);
    }
    EXPECT_TRUE(entry->remove().has_value());
  }
}

TEST(SecretVault, CallsFromManyThreadsAtOnce) {
  auto vault = make_secret_service_vault();
  auto service = unique_service("threads");
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto account = "account-" + std::to_string(i);
      auto entry = vault->open(service, account);
      if (!entry) return void(failures[i] = entry.error());
      if (auto w = (*entry)->write("secret-" + account); !w) return void(failures[i] = w.error().text);
      auto r = (*entry)->read();
      if (!r) return void(failures[i] = r.error().text);
      if (*r != "secret-" + account) return void(failures[i] = "read back " + *r);
      if (auto d = (*entry)->remove(); !d) return void(failures[i] = d.error().text);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretService = "org.freedesktop.Secret.Service";

GDBusConnection* session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) throw std::runtime_error("no session bus");
  return bus;  // a new reference to the shared connection
}

// A method call on the keyring daemon; the reply, or nothing with the
// failure recorded in the test.
glib::Variant call_secrets(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                           const char* reply_type) {
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kSecrets, kSecretsPath, interface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  glib::Error error(raw);
  EXPECT_FALSE(error) << method << ": " << glib::error_text(error.get());
  return glib::Variant(reply);
}

// Counts the Unlock requests that reach the Secret Service, from every
// client of the bus. A second connection becomes a bus monitor and sees a
// copy of each matching message; settle() sends a marker through the bus and
// waits until the monitor has seen it, so every request made before has been
// counted.
class UnlockMonitor {
 public:
  UnlockMonitor() {
    conn_ = testing::open_bus_connection();
    if (!conn_) throw std::runtime_error("cannot open a monitor connection");
    g_dbus_connection_add_filter(conn_, &UnlockMonitor::filter, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                            "type='signal',interface='solvane.test.Monitor',member='Mark'", nullptr};
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    glib::Error error(raw);
    if (error) throw std::runtime_error("BecomeMonitor failed: " + glib::error_text(error.get()));
    g_variant_unref(reply);
  }
  ~UnlockMonitor() {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  UnlockMonitor(const UnlockMonitor&) = delete;
  UnlockMonitor& operator=(const UnlockMonitor&) = delete;

  // The Unlock requests seen so far, once the monitor has caught up.
  int unlock_calls() {
    settle();
    return unlocks_.load();
  }

 private:
  void settle() {
    GDBusConnection* bus = session_bus();
    const int mark = ++sent_;
    g_dbus_connection_emit_signal(bus, nullptr, "/solvane/test", "solvane.test.Monitor", "Mark",
                                  g_variant_new("(i)", mark), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return seen_ >= mark; })) throw std::runtime_error("the monitor fell behind");
  }

  // Runs on GDBus's worker thread. Takes every call and signal, so that the
  // monitor connection never answers anything (a monitor that sends is
  // dropped); replies go on to GDBus, BecomeMonitor's among them.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<UnlockMonitor*>(data);
    auto type = g_dbus_message_get_message_type(message);
    if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
    const char* member = g_dbus_message_get_member(message);
    const char* interface = g_dbus_message_get_interface(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && g_strcmp0(interface, kSecretService) == 0 &&
        g_strcmp0(member, "Unlock") == 0) {
      ++self->unlocks_;
    } else if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(member, "Mark") == 0) {
      gint32 mark = 0;
      g_variant_get(g_dbus_message_get_body(message), "(i)", &mark);
      std::lock_guard lock(self->mu_);
      self->seen_ = std::max(self->seen_, static_cast<int>(mark));
      self->cv_.notify_all();
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* conn_ = nullptr;
  std::atomic<int> unlocks_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  int sent_ = 0;
};

// The collection behind the "default" alias, where the vault stores, locked
// over the Secret Service for the life of the object. It is unlocked again
// without a prompt, with the session keyring's password, the way a desktop's
// keyring tool or a login would: at the end, or earlier through unlock().
class LockedDefaultCollection {
 public:
  LockedDefaultCollection() : bus_(session_bus()) {
    auto alias = call_secrets(bus_, kSecretService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) throw std::runtime_error("no default collection");
    const gchar* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    path_ = path;
    const gchar* paths[] = {path_.c_str(), nullptr};
    auto locked = call_secrets(bus_, kSecretService, "Lock", g_variant_new("(^ao)", paths), "(aoo)");
    if (!locked) throw std::runtime_error("cannot lock " + path_);
    locked_ = true;
  }
  ~LockedDefaultCollection() {
    if (locked_) unlock();
    g_object_unref(bus_);
  }
  LockedDefaultCollection(const LockedDefaultCollection&) = delete;
  LockedDefaultCollection& operator=(const LockedDefaultCollection&) = delete;

  bool is_locked() {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kSecrets, path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    glib::Error error(raw);
    if (error) throw std::runtime_error("Locked: " + glib::error_text(error.get()));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
  }

  // gnome-keyring's own door for unlocking with a known password: the
  // password travels as a secret of a plain (unencrypted) session.
  void unlock() {
    const char* password = std::getenv("SOLVANE_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr) << "the session names no keyring password";
    auto opened = call_secrets(bus_, kSecretService, "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    ASSERT_TRUE(opened);
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    g_variant_unref(output);
    GVariant* secret =
        g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    auto unlocked =
        call_secrets(bus_, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", path_.c_str(), secret), "()");
    ASSERT_TRUE(unlocked);
    locked_ = false;
  }

 private:
  GDBusConnection* bus_;
  std::string path_;
  bool locked_ = false;
};

// A locked keyring must not be asked to unlock by reads that may not prompt:
// each such Unlock shows the desktop's password dialog. The stub prompter
// dismisses any dialog that is asked for, so a regression shows up as counted
// Unlock requests instead of a hanging read.
TEST(SecretVault, LockedKeyringIsReadWithoutAskingToUnlock) {
  testing::Child prompter({testing::stub_path("solvane-stub-prompter")});
  ASSERT_TRUE(prompter.next_event("ready"));
  auto vault = make_secret_service_vault(10s);
  auto service = unique_service("locked");
  auto entry = open_entry(*vault, service, "device-token");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->write("locked-token").has_value());

  UnlockMonitor monitor;
  {
    LockedDefaultCollection collection;
    ASSERT_TRUE(collection.is_locked());
    const int before = monitor.unlock_calls();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto r = entry->read();
      ASSERT_FALSE(r.has_value()) << "read a locked item";
      EXPECT_TRUE(r.error().locked()) << r.error().text;
      EXPECT_EQ(r.error().text, "the keyring is locked");
    }
    EXPECT_EQ(monitor.unlock_calls() - before, 0);
    EXPECT_FALSE(prompter.next_event("begin-prompting", 200ms));

    // A read that may prompt does ask, and the dismissed prompt leaves the
    // collection locked; this also shows that the monitor sees the requests.
    auto prompted = entry->read(shell::VaultPrompt::Allowed);
    EXPECT_FALSE(prompted.has_value());
    EXPECT_GE(monitor.unlock_calls() - before, 1);
    EXPECT_TRUE(prompter.next_event("begin-prompting"));
    EXPECT_TRUE(collection.is_locked());

    // Unlocked by other means, the next read that may not prompt finds it.
    collection.unlock();
    const int after_unlock = monitor.unlock_calls();
    EXPECT_EQ(entry->read().value_or(""), "locked-token");
    EXPECT_EQ(monitor.unlock_calls(), after_unlock);
  }
  EXPECT_TRUE(entry->remove().has_value());
}

}  // namespace
}  // namespace solvane::platform
