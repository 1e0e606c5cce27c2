#include "credentials/token_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fakes.hpp"

namespace solvane {
namespace {

using Lines = std::vector<std::string>;

const std::string kService(CREDENTIAL_SERVICE);
const std::string kAccount(CREDENTIAL_ACCOUNT);

const std::string kLoadingVault = "[solvane-credentials] loading device token from OS credential vault";
const std::string kLoaded = "[solvane-credentials] loaded device token";
const std::string kFromCache = "[solvane-credentials] loaded device token from session cache";
const std::string kPoisoned = "[solvane-credentials] session cache lock poisoned";

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override { set_session_token(std::nullopt); }
  void TearDown() override { set_session_token(std::nullopt); }

  fakes::FakeServices services;
  fakes::LogCapture log;
  fakes::FakeVault& vault = *services.vault;
};

TEST_F(TokenStore, EmptyVaultIsReadEveryTimeAndNothingIsCached) {
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLoadingVault}));
  EXPECT_EQ(vault.operations("read"), 2);
}

TEST_F(TokenStore, TokenFromAnEarlierRunIsReadOnceThenServedFromTheCache) {
  vault.put(kService, kAccount, "tok-1");
  EXPECT_EQ(load_device_token(), "tok-1");
  EXPECT_EQ(load_device_token(), "tok-1");
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLoaded, kFromCache}));
  EXPECT_EQ(vault.operations("open"), 1);
}

TEST_F(TokenStore, StoreKeepsTheTokenExactlyAndLoadAnswersFromTheCache) {
  ASSERT_TRUE(store_device_token("  padded\ttoken "));
  EXPECT_EQ(vault.secret(kService, kAccount), "  padded\ttoken ");
  EXPECT_EQ(load_device_token(), "  padded\ttoken ");
  EXPECT_EQ(vault.operations("read"), 0);
  EXPECT_EQ(log.lines(), (Lines{"[solvane-credentials] stored device token", kFromCache}));
}

TEST_F(TokenStore, FailedStoreKeepsTheEarlierTokenCached) {
  ASSERT_TRUE(store_device_token("first"));
  vault.failures.fail_next("write", "keyring is locked");
  auto r = store_device_token("second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyring is locked");
  EXPECT_TRUE(log.contains("[solvane-credentials] store failed: keyring is locked"));
  EXPECT_EQ(load_device_token(), "first");
}

TEST_F(TokenStore, StoreThatCannotOpenTheEntryFailsSilently) {
  vault.failures.fail_next("open", "no Secret Service");
  auto r = store_device_token("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no Secret Service");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TokenStore, ForgetEmptiesCacheAndVaultAndAMissingEntryIsSuccess) {
  ASSERT_TRUE(store_device_token("t"));
  log.clear();
  EXPECT_TRUE(forget_device_token());
  EXPECT_EQ(vault.secret(kService, kAccount), std::nullopt);
  EXPECT_TRUE(forget_device_token());  // nothing left to delete
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault}));
}

TEST_F(TokenStore, ForgetEmptiesTheCacheEvenWhenTheVaultRefuses) {
  ASSERT_TRUE(store_device_token("t"));
  vault.failures.fail_next("remove", "permission denied");
  log.clear();
  auto r = forget_device_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "permission denied");
  EXPECT_TRUE(log.lines().empty());
  // The cache no longer answers: the vault is read again and still has it.
  EXPECT_EQ(load_device_token(), "t");
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLoaded}));
}

TEST_F(TokenStore, VaultFailuresOnLoadAreLoggedAndGiveNoToken) {
  struct Case {
    const char* op;
    std::string line;
  };
  for (const Case& c : {Case{"open", "[solvane-credentials] entry failed: bus unreachable"},
                        Case{"read", "[solvane-credentials] load failed: bus unreachable"}}) {
    SCOPED_TRACE(c.op);
    vault.put(kService, kAccount, "t");
    vault.failures.fail_next(c.op, "bus unreachable");
    log.clear();
    EXPECT_EQ(load_device_token(), std::nullopt);
    EXPECT_EQ(log.lines(), (Lines{kLoadingVault, c.line}));
    EXPECT_EQ(load_device_token(), "t");  // the next call tries again
    set_session_token(std::nullopt);
  }
}

TEST_F(TokenStore, OnlyALoadThatIsAllowedToAsksTheVaultToUnlock) {
  using shell::VaultPrompt;
  vault.put(kService, kAccount, "t");
  vault.set_locked(true);
  EXPECT_EQ(load_device_token(), std::nullopt);  // the default never prompts
  EXPECT_TRUE(vault.locked());
  EXPECT_EQ(load_device_token(VaultPrompt::Never), std::nullopt);
  // The fake's prompt is answered: the vault unlocks and the token is read.
  EXPECT_EQ(load_device_token(VaultPrompt::Allowed), "t");
  EXPECT_FALSE(vault.locked());
  EXPECT_EQ(vault.read_prompts(), (std::vector{VaultPrompt::Never, VaultPrompt::Never, VaultPrompt::Allowed}));
}

// The poller loads at every cycle: a keyring that stays locked is reported
// when it is first found locked, and again only after a load that found
// something else.
TEST_F(TokenStore, ALockedVaultIsLoggedOncePerLockedStretch) {
  const std::string kLocked = "[solvane-credentials] load failed: the keyring is locked";
  vault.put(kService, kAccount, "t");
  vault.set_locked(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLocked, kLoadingVault, kLoadingVault, kLoadingVault, kLoadingVault}));

  // Another failure ends the stretch; the next locked load is reported again.
  log.clear();
  vault.failures.fail_next("read", "bus unreachable");
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, "[solvane-credentials] load failed: bus unreachable", kLoadingVault,
                                kLocked, kLoadingVault}));

  // Unlocked by other means: the next load finds the token.
  log.clear();
  vault.set_locked(false);
  EXPECT_EQ(load_device_token(), "t");
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLoaded}));

  // Locked again after a sign-out emptied the cache: a new stretch.
  set_session_token(std::nullopt);
  vault.set_locked(true);
  log.clear();
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{kLoadingVault, kLocked, kLoadingVault}));
  vault.set_locked(false);
  EXPECT_EQ(load_device_token(), "t");  // ends the stretch for later tests
}

// A poisoned cache lock stays poisoned for the life of the process, so this
// runs in a forked child.
int poisoned_cache_child() {
  fakes::FakeServices services;
  fakes::LogCapture log;
  try {
    auto lock = init_session_token_cache().lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  bool ok = store_device_token("t").has_value();
  ok = ok && log.lines() == Lines{kPoisoned, "[solvane-credentials] stored device token"};
  log.clear();
  ok = ok && load_device_token() == "t";  // bypasses the cache, reads the vault
  ok = ok && log.lines() == Lines{kPoisoned, kLoadingVault, kLoaded, kPoisoned};
  ok = ok && forget_device_token().has_value() && load_device_token() == std::nullopt;
  return ok ? 0 : 1;
}

TEST(TokenStoreDeathTest, PoisonedCacheIsBypassedButTheVaultStillWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(poisoned_cache_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvane
