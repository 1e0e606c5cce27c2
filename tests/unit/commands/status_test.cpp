#include "command_fixture.hpp"
#include "commands/bodies.hpp"
#include "main/tray.hpp"

namespace solvane {
namespace {

using test_commands::CommandTest;
using test_commands::kBackendPage;
using test_commands::kLocalPage;

class Status : public CommandTest {
 protected:
  // The tray in its attention state, so that a reset shows.
  std::shared_ptr<fakes::FakeTrayIcon> tray_showing_attention() {
    auto tray = app->fake_tray("main");
    EXPECT_TRUE(update_tray_attention(app, 3).has_value());
    EXPECT_EQ(tray->tooltip(), "MORVEK Solvane - 3 items need attention");
    return tray;
  }
  void expect_plain_tray(const fakes::FakeTrayIcon& tray) {
    EXPECT_EQ(tray.icon(), app->decode_png(tray_icon_normal()).value());
    EXPECT_EQ(tray.tooltip(), "MORVEK Solvane");
  }
};

TEST_F(Status, DeviceLabelNamesTheHostOrAnUnknownDevice) {
  struct Case {
    std::optional<std::string> host;
    std::string label;
  };
  // The separator spelt out as bytes: blank, middle dot in UTF-8, blank.
  for (const Case& c : {Case{"testhost", "MORVEK Solvane \xC2\xB7 testhost"},
                        Case{"B\xC3\xBCro-PC", "MORVEK Solvane \xC2\xB7 B\xC3\xBCro-PC"},
                        Case{std::nullopt, "MORVEK Solvane \xC2\xB7 unknown-device"},
                        Case{"", "MORVEK Solvane \xC2\xB7 unknown-device"}}) {
    services.host_name = c.host;
    EXPECT_EQ(device_label(), c.label);
  }
}

TEST_F(Status, ReplyIsACompactObjectInFieldOrderWithTheTrimmedBase) {
  set_backend("http://127.0.0.1:5000//");
  EXPECT_EQ(status_reply_to_json(solvane_status()).dump(),
            R"({"authenticated":false,"device":"MORVEK Solvane · testhost","backend_origin":"http://127.0.0.1:5000",)"
            R"("standalone_url":"http://127.0.0.1:5000/quarro/standalone?focus=decisions"})");

  ASSERT_TRUE(store_device_token("s3cr3t-t0k"));
  window->set_url(kBackendPage);  // the command itself has no gate
  auto c = call("solvane_status", {{"device", "ignored"}});
  ASSERT_EQ(outcome(c).substr(0, 10), "<resolved:") << outcome(c);
  // The dispatched reply keeps the record's field order.
  EXPECT_EQ(c.reply->value().dump(),
            R"({"authenticated":true,"device":"MORVEK Solvane · testhost","backend_origin":"http://127.0.0.1:5000",)"
            R"("standalone_url":"http://127.0.0.1:5000/quarro/standalone?focus=decisions"})");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// The page gets only a base that the program itself would use, and the
// standalone surface's URL on it; never a refused base or its password.
TEST_F(Status, TheReplyCarriesOnlyAUsableBase) {
  for (const auto& c : testing::BACKEND_BASES) {
    SCOPED_TRACE(c.variable);
    set_backend(c.variable.c_str());
    const StatusReply reply = solvane_status();
    EXPECT_EQ(reply.device, "MORVEK Solvane \u00B7 testhost");
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.backend_origin, c.base);
      EXPECT_EQ(reply.standalone_url, c.base + "/quarro/standalone?focus=decisions");
    } else {
      EXPECT_EQ(reply.backend_origin, "");
      EXPECT_EQ(reply.standalone_url, "");
    }
  }
}

TEST_F(Status, ALockedKeyringIsReadWithoutUnlockingAndCountsAsSignedOut) {
  services.vault->put(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT), "tok");
  services.vault->set_locked(true);
  EXPECT_FALSE(solvane_status().authenticated);
  EXPECT_TRUE(services.vault->locked());
  EXPECT_EQ(services.vault->read_prompts(), std::vector{shell::VaultPrompt::Never});
}

TEST_F(Status, SignOutResetsTheTrayForgetsTheTokenAndShowsTheSignInPage) {
  ASSERT_TRUE(store_device_token("tok"));
  window->set_url("solvane://localhost/other.html");
  auto tray = tray_showing_attention();
  EXPECT_EQ(outcome(call("solvane_sign_out")), "<resolved: null>");
  expect_plain_tray(*tray);
  EXPECT_EQ(vault_token(), std::nullopt);
  EXPECT_EQ(load_device_token(), std::nullopt);
  EXPECT_EQ(window->calls().back(), std::string("navigate ") + kLocalPage);

  // Nothing stored: still success.
  EXPECT_EQ(outcome(call("solvane_sign_out")), "<resolved: null>");
}

TEST_F(Status, SignOutThatTheVaultRefusesKeepsTheWindowWhereItIs) {
  ASSERT_TRUE(store_device_token("tok"));
  services.vault->failures.fail_next("remove", "keyring is locked");
  auto tray = tray_showing_attention();
  window->clear_calls();
  EXPECT_EQ(outcome(call("solvane_sign_out")), "clear failed: keyring is locked");
  // The tray is reset before the vault is asked.
  expect_plain_tray(*tray);
  EXPECT_TRUE(window->calls().empty());
  // The cache was emptied first, so the vault is asked again and still has it.
  EXPECT_EQ(load_device_token(), "tok");
}

TEST_F(Status, SignOutFromABackendPageIsRefusedWithoutEffect) {
  ASSERT_TRUE(store_device_token("tok"));
  window->set_url(kBackendPage);
  window->clear_calls();
  EXPECT_EQ(outcome(call("solvane_sign_out")), "solvane command is only available to the local shell surface");
  EXPECT_EQ(vault_token(), "tok");
  EXPECT_TRUE(window->calls().empty());
}

TEST_F(Status, SignOutLeavesTheHandshakeStateAlone) {
  state->fields.lock()->active_nonce = "n";
  ASSERT_TRUE(sign_out_locally(app));
  EXPECT_EQ(state->fields.lock()->active_nonce, "n");
}

}  // namespace
}  // namespace solvane
