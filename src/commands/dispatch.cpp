// The dispatcher of the program's own commands. The shell's permission table
// has already admitted each call by window and page origin; the dispatcher
// extracts the arguments in a fixed order and runs the body.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/bodies.hpp"
#include "shell/runtime.hpp"

namespace solvane {

namespace {

using shell::Invoke;

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// How the JSON reader names a value of the wrong kind.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return v.type_name();
  }
}

// A text argument taken from the page's argument object.
shell::Expected<std::string> page_text(const Invoke& inv, std::string_view key) {
  if (inv.bytes_payload)
    return shell::fail(arg_error(
        inv.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.command, key)));
  const nlohmann::json* value = nullptr;
  if (inv.args.is_object()) {
    auto it = inv.args.find(key);
    if (it != inv.args.end()) value = &*it;
  }
  if (!value)
    return shell::fail(
        arg_error(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key)));
  if (!value->is_string())
    return shell::fail(
        arg_error(inv.command, key, fmt::format("invalid type: {}, expected a string", describe_value(*value))));
  return value->get<std::string>();
}

// The shell always hands over the calling window and registers AuthState
// before the loop starts; these texts only guard against a shell that
// does not.
shell::Expected<shell::Window*> calling_window(const Invoke& inv) {
  if (!inv.window) return shell::fail(arg_error(inv.command, "window", "the call carries no calling window"));
  return inv.window.get();
}
shell::Expected<AuthState*> managed_auth_state(const Invoke& inv) {
  auto state = inv.app ? inv.app->try_state<AuthState>() : nullptr;
  if (!state) return shell::fail(arg_error(inv.command, "state", "state not managed"));
  return state.get();
}

void reply_status(const Invoke& inv, const shell::Status& result) {
  if (result)
    inv.reply.resolve(nullptr);
  else
    inv.reply.reject(result.error());
}

asio::awaitable<void> begin_signin_task(Invoke inv) {
  shell::Status result;
  try {
    result = co_await solvane_begin_signin(inv.app);
  } catch (const std::exception& e) {
    result = shell::fail(std::string("sign-in task failed: ") + e.what());
  }
  // Let go of the application and the window before the page hears back, so
  // that a finished task never holds the last handle of either.
  shell::Responder reply = std::move(inv.reply);
  inv = Invoke{};
  if (result)
    reply.resolve(nullptr);
  else
    reply.reject(result.error());
}

// Each extraction returns on its first failure with that argument's text.
#define SOLVANE_TRY_ARG(var, expr)            \
  auto var = (expr);                          \
  if (!var) {                                 \
    inv.reply.reject(std::move(var).error()); \
    return true;                              \
  }

}  // namespace

bool handle_invoke(shell::Invoke& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "solvane_status") {
    inv.reply.resolve(status_reply_to_json(solvane_status()));
    return true;
  }
  if (cmd == "solvane_sign_out") {
    SOLVANE_TRY_ARG(window, calling_window(inv));
    reply_status(inv, solvane_sign_out(inv.app, **window));
    return true;
  }
  if (cmd == "solvane_begin_signin") {
    // Waits for the browser for minutes: it must not hold the IPC handler.
    auto app = inv.app;
    app->runtime().spawn(begin_signin_task(std::move(inv)));
    return true;
  }
  if (cmd == "solvane_signin_failed") {
    SOLVANE_TRY_ARG(window, calling_window(inv));
    SOLVANE_TRY_ARG(nonce, page_text(inv, "nonce"));
    SOLVANE_TRY_ARG(reason, page_text(inv, "reason"));
    reply_status(inv, solvane_signin_failed(inv.app, **window, *nonce, *reason));
    return true;
  }
  if (cmd == "solvane_take_pending_auth") {
    SOLVANE_TRY_ARG(window, calling_window(inv));
    SOLVANE_TRY_ARG(state, managed_auth_state(inv));
    auto taken = solvane_take_pending_auth(**window, **state);
    if (!taken)
      inv.reply.reject(taken.error());
    else if (!*taken)
      inv.reply.resolve(nullptr);
    else
      inv.reply.resolve(pending_auth_to_json(**taken));
    return true;
  }
  if (cmd == "solvane_store_device_token") {
    SOLVANE_TRY_ARG(window, calling_window(inv));
    SOLVANE_TRY_ARG(state, managed_auth_state(inv));
    SOLVANE_TRY_ARG(token, page_text(inv, "token"));
    SOLVANE_TRY_ARG(nonce, page_text(inv, "nonce"));
    reply_status(inv, solvane_store_device_token(**window, **state, *token, *nonce));
    return true;
  }
  return false;
}

#undef SOLVANE_TRY_ARG

}  // namespace solvane
