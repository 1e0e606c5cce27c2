#include <fmt/format.h>

#include "command_fixture.hpp"

namespace solvane {
namespace {

using test_commands::CommandTest;
using test_commands::kLocalPage;

class Dispatch : public CommandTest {};

TEST_F(Dispatch, NamesOtherThanTheSixAreNotHandledAndGetNoReply) {
  for (const char* name : {"Solvane_status", "SOLVANE_STATUS", "solvane_statu", "solvane_status ", "solvane_",
                           "plugin:opener|open_url", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(call(name)), "<not handled>");
  }
}

TEST_F(Dispatch, ArgumentErrorsNameTheFirstBadKeyAndComeBeforeTheGate) {
  auto missing = [](const char* cmd, const char* key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
  };
  auto wrong = [](const char* cmd, const char* key, const char* found) {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key, cmd, found);
  };
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string reply;
  };
  const Case cases[] = {
      {"solvane_store_device_token", {{"nonce", "n"}}, missing("solvane_store_device_token", "token")},
      {"solvane_store_device_token", {{"token", "t"}}, missing("solvane_store_device_token", "nonce")},
      {"solvane_store_device_token", nullptr, missing("solvane_store_device_token", "token")},
      {"solvane_store_device_token", nlohmann::json::array({"t", "n"}), missing("solvane_store_device_token", "token")},
      {"solvane_signin_failed", nlohmann::json::object(), missing("solvane_signin_failed", "nonce")},
      {"solvane_signin_failed", {{"nonce", "n"}}, missing("solvane_signin_failed", "reason")},
      {"solvane_signin_failed",
       {{"nonce", 5}, {"reason", "r"}},
       wrong("solvane_signin_failed", "nonce", "integer `5`")},
      {"solvane_signin_failed",
       {{"nonce", "n"}, {"reason", nullptr}},
       wrong("solvane_signin_failed", "reason", "null")},
      {"solvane_signin_failed", {{"nonce", true}}, wrong("solvane_signin_failed", "nonce", "boolean `true`")},
      {"solvane_signin_failed", {{"nonce", 1.5}}, wrong("solvane_signin_failed", "nonce", "floating point `1.5`")},
      {"solvane_store_device_token",
       {{"token", {"a"}}, {"nonce", "n"}},
       wrong("solvane_store_device_token", "token", "sequence")},
      {"solvane_store_device_token",
       {{"token", {{"a", 1}}}, {"nonce", "n"}},
       wrong("solvane_store_device_token", "token", "map")},
  };
  // On a local page, which the backend gate of these commands refuses, the
  // argument error comes first; on a backend page the body would take up the
  // armed nonce "n" if it ran.
  for (const char* page : {kLocalPage, test_commands::kBackendPage}) {
    window->set_url(page);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(page) + " " + c.args.dump());
      state->fields.lock()->active_nonce = "n";
      EXPECT_EQ(outcome(call(c.command, c.args)), c.reply);
      EXPECT_EQ(state->fields.lock()->active_nonce, "n");
    }
  }
}

TEST_F(Dispatch, ABytesPayloadIsAnArgumentErrorForTheFirstPageKey) {
  auto p = std::make_shared<std::promise<shell::Expected<shell::Reply>>>();
  auto inv = make_invoke("solvane_signin_failed", nullptr, p);
  inv.bytes_payload = true;
  ASSERT_TRUE(handle_invoke(inv));
  auto r = p->get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `nonce` for command `solvane_signin_failed`: command solvane_signin_failed expected a value "
            "for key nonce but the IPC call used a bytes payload");
}

TEST_F(Dispatch, ExtraKeysAreIgnored) {
  state->fields.lock()->active_nonce = "n";
  window->set_url(test_commands::kBackendPage);
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", "n"}, {"device", 1}})),
            "<resolved: null>");
}

}  // namespace
}  // namespace solvane
