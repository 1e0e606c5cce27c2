#include "credentials/token_store.hpp"

#include <atomic>

#include "shell/services.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kTag = "solvane-credentials";

// Whether the last load found the vault locked. The poller loads at every
// cycle, and a keyring can stay locked for hours: its "load failed" line is
// written when a locked stretch begins, not at each load within it.
std::atomic<bool> vault_found_locked{false};

}  // namespace

// Mirrors the vault entry so that the poller's load at every cycle does not
// touch the keyring while a token is known.
SessionTokenCache& init_session_token_cache() {
  static SessionTokenCache SESSION_TOKEN_CACHE;
  return SESSION_TOKEN_CACHE;
}

std::optional<std::string> load_device_token(shell::VaultPrompt prompt) {
  {
    std::optional<std::string> cached;
    auto lock = init_session_token_cache().lock();
    if (lock.poisoned()) {
      log_line(kTag, "session cache lock poisoned");
    } else {
      cached = *lock;
    }
    lock.unlock();
    if (cached) {
      vault_found_locked = false;
      log_line(kTag, "loaded device token from session cache");
      return cached;
    }
  }

  log_line(kTag, "loading device token from OS credential vault");
  auto entry = shell::services().vault->open(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
  if (!entry) {
    vault_found_locked = false;
    logf(kTag, "entry failed: {}", entry.error());
    return std::nullopt;
  }
  auto secret = (*entry)->read(prompt);
  entry->reset();
  const bool locked = !secret && secret.error().locked();
  const bool already_locked = vault_found_locked.exchange(locked);
  if (secret) {
    log_line(kTag, "loaded device token");
    set_session_token(*secret);
    return std::move(*secret);
  }
  // No entry is no failure; a locked vault is reported when its stretch begins.
  const bool report = locked ? !already_locked : !secret.error().no_entry();
  if (report) logf(kTag, "load failed: {}", secret.error().text);
  return std::nullopt;
}

void set_session_token(std::optional<std::string> token) {
  auto lock = init_session_token_cache().lock();
  if (lock.poisoned()) {
    log_line(kTag, "session cache lock poisoned");
    return;
  }
  *lock = std::move(token);
}

shell::Status forget_device_token() {
  // The cache goes first: whatever the vault answers, this process no longer
  // treats the device as signed in.
  set_session_token(std::nullopt);
  auto entry = shell::services().vault->open(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
  if (!entry) return shell::fail(entry.error());
  auto removed = (*entry)->remove();
  entry->reset();
  if (!removed && !removed.error().no_entry()) return shell::fail(removed.error().text);
  return {};
}

shell::Status store_device_token(std::string_view token) {
  auto entry = shell::services().vault->open(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
  if (!entry) return shell::fail(entry.error());
  auto written = (*entry)->write(token);
  entry->reset();
  if (!written) {
    logf(kTag, "store failed: {}", written.error().text);
    return shell::fail(written.error().text);
  }
  set_session_token(std::string(token));
  log_line(kTag, "stored device token");
  return {};
}

}  // namespace solvane
