#pragma once
// The bodies of the program's six commands and the helpers they share. The
// dispatcher (handle_invoke) extracts their arguments and replies with their
// results.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/commands.hpp"
#include "shell/app.hpp"

namespace solvane {

// The platform text sent with every sign-in; the backend expects it as is.
inline constexpr std::string_view SIGNIN_PLATFORM = "windows";

struct StatusReply {
  bool authenticated = false;
  std::string device;
  std::string backend_origin;
  std::string standalone_url;
};

// Compact JSON objects with their keys in the record's order.
nlohmann::ordered_json status_reply_to_json(const StatusReply& reply);
nlohmann::ordered_json pending_auth_to_json(const PendingAuth& pending);

// Never fails. backend_origin is the backend base and standalone_url the
// standalone surface's URL on it (backend_url); both are empty when
// check_backend_base refuses the base.
StatusReply solvane_status();
// Errors: the local gate's texts, then sign_out_locally's.
shell::Status solvane_sign_out(const shell::AppHandle& app, shell::Window& window);

// 24 secure random bytes, base64url without padding: 32 characters.
std::string random_token();
// "credential store failed: {}".
std::string credential_error_message(std::string_view error);

// Runs the browser sign-in on the blocking pool, stashes its material under a
// fresh nonce and sends window `main` to the backend's register page. The
// sign-in starts only on a base that check_backend_base accepts and that is
// DEFAULT_BACKEND_ORIGIN or DEV_BACKEND_ORIGIN (after the trailing-"/" cut):
// otherwise, before anything is bound or opened,
//   could not start sign-in: sign-in completes only on http://127.0.0.1:5000
//   or https://...: the base from MORVEK_SOLVANE_BACKEND is http://localhost:5000
// or "could not start sign-in: " and the check's text.
// Errors: those, "sign-in task failed: {}", the browser sign-in's texts,
// "state poisoned", navigate_main's texts.
asio::awaitable<shell::Status> solvane_begin_signin(shell::AppHandle app);
// The pending material (arming its nonce), or nothing.
// Errors: the backend gate's texts, "state poisoned".
shell::Expected<std::optional<PendingAuth>> solvane_take_pending_auth(shell::Window& window, AuthState& state);
// Errors: the backend gate's texts, "empty device token", "state poisoned",
// "registration handshake is not active", "credential store failed: {}".
shell::Status solvane_store_device_token(shell::Window& window, AuthState& state, const std::string& token,
                                         const std::string& nonce);
// Errors: the backend gate's texts, "registration handshake is not active",
// navigate_main's texts.
shell::Status solvane_signin_failed(const shell::AppHandle& app, shell::Window& window, const std::string& nonce,
                                    const std::string& reason);

}  // namespace solvane
