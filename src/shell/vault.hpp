#pragma once
// The desktop's credential vault, addressed by (service, account).
// Every call may block (a locked keyring may ask the user): never call it on
// the main thread while the loop runs, nor while holding a lock.
#include <memory>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace solvane::shell {

struct VaultError {
  // Locked: the entry exists but the vault holding it is locked, and the
  // read was not allowed to ask the user to unlock it.
  enum class Kind { NoEntry, Locked, Other };
  Kind kind = Kind::Other;
  std::string text;  // display text; for NoEntry a description of the absence
  bool no_entry() const { return kind == Kind::NoEntry; }
  bool locked() const { return kind == Kind::Locked; }
};

// Whether a read may ask the user to unlock a locked vault. Asking shows the
// desktop's password prompt, so only a read the user is waiting for may.
enum class VaultPrompt { Never, Allowed };

template <class T>
using VaultExpected = std::expected<T, VaultError>;

// One entry; released when the object is destroyed.
class VaultEntry {
 public:
  virtual ~VaultEntry() = default;
  // With VaultPrompt::Never an entry in a locked vault fails with Locked and
  // no prompt is shown; with Allowed the vault may ask the user first.
  virtual VaultExpected<std::string> read(VaultPrompt prompt = VaultPrompt::Never) = 0;
  virtual VaultExpected<void> write(std::string_view secret) = 0;
  virtual VaultExpected<void> remove() = 0;
};

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Fails with a display text (e.g. no Secret Service on the bus).
  virtual Expected<std::unique_ptr<VaultEntry>> open(std::string_view service, std::string_view account) = 0;
};

}  // namespace solvane::shell
