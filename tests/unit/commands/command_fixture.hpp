#pragma once
// Calls the program's commands the way the shell does: through handle_invoke,
// from window `main`, with a reply channel that the test reads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "credentials/token_store.hpp"
#include "fakes/fakes.hpp"
#include "unit/backend_bases.hpp"

namespace solvane::test_commands {

inline constexpr const char* kLocalPage = "solvane://localhost/index.html";
inline constexpr const char* kBackend = "https://solvane.morvek.test";
inline constexpr const char* kBackendPage = "https://solvane.morvek.test/framework";

// The outcome of one call: not handled, or the reply (a JSON value or the
// rejection text).
struct Call {
  bool handled = false;
  std::optional<shell::Expected<shell::Reply>> reply;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    set_session_token(std::nullopt);
    app->manage(state);
    window = app->add_window("main", kLocalPage);
    shell::TrayConfig tray;
    tray.id = "main";
    app->create_tray(std::move(tray));
  }
  ~CommandTest() override {
    app->stop_runtime();
    set_session_token(std::nullopt);
  }

  // For the rest of the test; the fixture restores the variable.
  static void set_backend(const char* value) {
    solvane::testing::BackendVariable::set(value ? std::optional<std::string>(value) : std::nullopt);
  }

  shell::Invoke make_invoke(std::string command, nlohmann::json args,
                            std::shared_ptr<std::promise<shell::Expected<shell::Reply>>> p) {
    shell::Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window = window;
    inv.app = app;
    inv.reply = shell::Responder([p](shell::Expected<shell::Reply> r) { p->set_value(std::move(r)); });
    return inv;
  }

  // Inline commands reply before handle_invoke returns; a spawned one is
  // waited for (bounded).
  Call call(std::string command, nlohmann::json args = nlohmann::json::object(),
            std::chrono::seconds wait = std::chrono::seconds(10)) {
    auto p = std::make_shared<std::promise<shell::Expected<shell::Reply>>>();
    auto f = p->get_future();
    auto inv = make_invoke(std::move(command), std::move(args), p);
    Call c;
    c.handled = handle_invoke(inv);
    if (f.wait_for(c.handled ? wait : std::chrono::seconds(0)) == std::future_status::ready) c.reply = f.get();
    return c;
  }

  // The reply's rejection text, or "<resolved: JSON>".
  static std::string outcome(const Call& c) {
    if (!c.handled) return "<not handled>";
    if (!c.reply) return "<no reply>";
    if (!*c.reply) return c.reply->error();
    return "<resolved: " + c.reply->value().dump() + ">";
  }

  std::optional<std::string> vault_token() {
    return services.vault->secret(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT));
  }

  fakes::FakeServices services;
  fakes::LogCapture log;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<AuthState> state = std::make_shared<AuthState>();
  std::shared_ptr<fakes::FakeWindow> window;

 private:
  solvane::testing::BackendVariable backend_{std::string(kBackend)};
};

}  // namespace solvane::test_commands
