#pragma once
// The desktop's credential vault, addressed by (service, account).
// Every call may block (a locked keyring asks the user): never call it on the
// main thread while the loop runs, nor while holding a lock.
#include <memory>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace solvane::shell {

struct VaultError {
  enum class Kind { NoEntry, Other };
  Kind kind = Kind::Other;
  std::string text;  // display text; for NoEntry a description of the absence
  bool no_entry() const { return kind == Kind::NoEntry; }
};

template <class T>
using VaultExpected = std::expected<T, VaultError>;

// One entry; released when the object is destroyed.
class VaultEntry {
 public:
  virtual ~VaultEntry() = default;
  virtual VaultExpected<std::string> read() = 0;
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
