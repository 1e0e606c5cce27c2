#pragma once
// The program's six IPC commands, their shared state and the local sign-out.
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "support/guarded.hpp"

namespace solvane {

struct PendingAuth {
  std::string code;
  std::string verifier;
  std::string device;
  std::string platform;
  std::string nonce;
};

struct AuthFields {
  std::optional<PendingAuth> pending;
  std::optional<std::string> active_nonce;
};

// The managed sign-in state: one lock over the pending material and the
// active nonce. Registered with the shell, empty, at start-up.
struct AuthState {
  Guarded<AuthFields> fields;
};

// The invoke handler of the program's own commands.
bool handle_invoke(shell::Invoke& invoke);

// "MORVEK Solvane · " + host name, or "unknown-device".
std::string device_label();

// Tray to 0, forget the token, window to "index.html".
// Errors: "clear failed: {}", or navigate_main's text.
shell::Status sign_out_locally(const shell::AppHandle& app);

}  // namespace solvane
