// The Secret Service vault against the session's unlocked gnome-keyring.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop.hpp"

namespace solvane::platform {
namespace {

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
    auto back = entry->read();
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, c.secret);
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

}  // namespace
}  // namespace solvane::platform
