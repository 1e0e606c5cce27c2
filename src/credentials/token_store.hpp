#pragma once
// The device token: one credential-vault entry mirrored in a process-wide
// session cache.
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"
#include "shell/vault.hpp"
#include "support/guarded.hpp"

namespace solvane {

inline constexpr std::string_view CREDENTIAL_SERVICE = "duro.morvek.solvane";
inline constexpr std::string_view CREDENTIAL_ACCOUNT = "device-token";

// SESSION_TOKEN_CACHE: the process-wide mirror of the vault entry, created
// empty on first use by init_session_token_cache (which returns it).
using SessionTokenCache = Guarded<std::optional<std::string>>;
SessionTokenCache& init_session_token_cache();

// The cached token, else the vault's; nothing when none is stored or the
// vault cannot be read. Never fails. Any thread (may block on the vault).
// Only with VaultPrompt::Allowed may a locked vault ask the user to unlock
// it; otherwise a locked vault gives no token, like an unreadable one.
std::optional<std::string> load_device_token(shell::VaultPrompt prompt = shell::VaultPrompt::Never);
void set_session_token(std::optional<std::string> token);
// Empties the cache, then deletes the vault entry (no entry is success).
shell::Status forget_device_token();
// Writes the token, exactly as given, and caches it.
shell::Status store_device_token(std::string_view token);

}  // namespace solvane
