/*
 * Tests for the tray: building the icon and its menu, routing icon clicks and menu choices,
 * switching start-on-login, and setting the attention picture and tooltip. Every test runs on the
 * MainTest fixture, which supplies the app handle, the services (vault, clock), log capture and
 * helpers such as add_main and set_signed_in. The Tray fixture adds a PNG decoding helper and a
 * build step that hands back the icon registered under "main". Window behaviour is checked as
 * exact call sequences built with concat from the shared kStandalone and kBringForward fragments,
 * so any change to the summon steps shows up here as a sequence mismatch. The quiet deadline is
 * read through init_quiet_until, the same state the notifier uses.
 */
#include "main/tray.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "main/window.hpp"
#include "main_fixture.hpp"
#include "notifier/notifier.hpp"

namespace solvane {
namespace {

using testing::Calls;
using testing::concat;
using testing::kBringForward;
using testing::kStandalone;
using testing::MainTest;

class Tray : public MainTest {
 protected:
  // Decodes through the app's own decode_png and unwraps with value(), so a decoding error throws
  // and fails the test instead of producing an image; icons are compared against the decoded
  // normal or attention bytes.
  shell::Image decoded(std::span<const std::uint8_t> png) { return app->decode_png(png).value(); }
  // A failed build is recorded without stopping the test, and the lookup under "main" still runs,
  // so callers that need the icon check the result themselves.
  std::shared_ptr<fakes::FakeTrayIcon> built() {
    EXPECT_TRUE(build_tray(app).has_value());
    return app->fake_tray("main");
  }
};

// ---- build_tray

TEST_F(Tray, BuildsTheIconWithItsNineItemMenu) {
  auto tray = built();
  ASSERT_TRUE(tray);
  const auto& cfg = tray->config();
  EXPECT_EQ(cfg.id, "main");
  EXPECT_EQ(cfg.tooltip, "MORVEK Solvane");
  EXPECT_EQ(cfg.icon, decoded(tray_icon_normal()));
  // Left clicks must not open the menu, because on_icon turns a left-button release into a summon.
  EXPECT_FALSE(cfg.menu_on_left_click);
  EXPECT_TRUE(cfg.on_menu);
  EXPECT_TRUE(cfg.on_icon);

  // "-" stands for a separator.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"open", "Open Solvane"},
      {"reload", "Reload Solvane"},
      {"check_now", "Check for attention now"},
      {"-", ""},
      {"quiet_1h", "Quiet notifications for 1 hour"},
      {"resume_notifications", "Resume notifications"},
      {"-", ""},
      {"start_on_login", "Start Solvane on login"},
      {"stop_start_on_login", "Stop starting on login"},
      {"-", ""},
      {"sign_out", "Sign out / revoke device"},
      {"quit", "Quit MORVEK Solvane"},
  };
  // Twelve entries in all: the nine items named in the test plus three separators.
  ASSERT_EQ(cfg.menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // For a separator only the variant kind is checked; it has no id or text.
    if (expected[i].first == "-") {
      EXPECT_TRUE(std::holds_alternative<shell::MenuSeparator>(cfg.menu[i]));
      continue;
    }
    // get_if yields null when a separator sits where an item is expected; the ASSERT below then
    // ends the whole test, not just this iteration.
    const auto* it = std::get_if<shell::MenuItem>(&cfg.menu[i]);
    ASSERT_TRUE(it);
    EXPECT_EQ(it->id, expected[i].first);
    EXPECT_EQ(it->text, expected[i].second);
    // Every item is enabled and none has a keyboard accelerator.
    EXPECT_TRUE(it->enabled);
    EXPECT_FALSE(it->accelerator.has_value());
  }
}

// fail_next arms one failure for the next call of that name: the first build fails at decoding,
// the second gets past decoding and fails at creation, which shows each armed failure fires once.
// In both cases the error text is passed through unchanged and no icon is left registered.
TEST_F(Tray, BuildFailuresAreReturned) {
  app->failures.fail_next("decode_png", "corrupt picture");
  auto r = build_tray(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "corrupt picture");
  EXPECT_FALSE(app->tray_by_id("main"));

  app->failures.fail_next("create_tray", "no session bus");
  r = build_tray(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no session bus");
  EXPECT_FALSE(app->tray_by_id("main"));
}

// The callbacks stored in the icon's config carry the same routing as on_tray_icon_event and
// on_tray_menu_event: a left release shows the hidden window and "quit" sets exit code 0.
TEST_F(Tray, HandlersInstalledOnTheIconReachTheWindow) {
  auto tray = built();
  auto w = add_main(false);
  tray->config().on_icon(app, {shell::TrayIconEvent::Kind::Click, shell::MouseButton::Left, shell::ButtonState::Up});
  EXPECT_TRUE(w->visible());
  tray->config().on_menu(app, "quit");
  EXPECT_EQ(app->exit_code(), 0);
}

// ---- on_tray_icon_event

TEST_F(Tray, OnlyTheReleaseOfTheLeftButtonSummons) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  // Only a Click with the left button in the Up state summons; the double click, enter, move and
  // leave cases carry the same button and state, so the event kind is checked as well.
  struct Case {
    const char* name;
    shell::TrayIconEvent event;
    bool summons;
  } cases[] = {
      {"left up", {K::Click, B::Left, S::Up}, true},      {"left down", {K::Click, B::Left, S::Down}, false},
      {"right up", {K::Click, B::Right, S::Up}, false},   {"right down", {K::Click, B::Right, S::Down}, false},
      {"middle up", {K::Click, B::Middle, S::Up}, false}, {"double click", {K::DoubleClick, B::Left, S::Up}, false},
      {"enter", {K::Enter, B::Left, S::Up}, false},       {"move", {K::Move, B::Left, S::Up}, false},
      {"leave", {K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    auto w = add_main(false);
    on_tray_icon_event(app, c.event);
    EXPECT_EQ(w->visible(), c.summons) << c.name;
  }
}

// ---- on_tray_menu_event

struct MenuWindowCase {
  const char* name;
  std::string item;
  bool visible;
  bool token;
  Calls expected;
};

TEST_F(Tray, WindowItemsSummonAndReloadByVisibilityAndToken) {
  // Trace of "reload, hidden, token": the item navigates first (kStandalone), then the summon asks
  // is_visible, finds the window hidden and signed in, navigates again and brings it forward.
  // Without a token neither navigation happens. Item ids are matched exactly, so "Open" and the
  // empty id make no window calls.
  const MenuWindowCase cases[] = {
      {"open, hidden, no token", "open", false, false, concat({"is_visible"}, kBringForward)},
      {"open, hidden, token", "open", false, true, concat({"is_visible", kStandalone}, kBringForward)},
      {"open, visible, token", "open", true, true, concat({"is_visible"}, kBringForward)},
      // Hidden with a token: once by the item, once more by the summon.
      {"reload, hidden, token", "reload", false, true, concat({kStandalone, "is_visible", kStandalone}, kBringForward)},
      {"reload, visible, token", "reload", true, true, concat({kStandalone, "is_visible"}, kBringForward)},
      {"reload, no token", "reload", false, false, concat({"is_visible"}, kBringForward)},
      {"unknown item", "Open", false, true, {}},
      {"empty item", "", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_signed_in(c.token);
    auto w = add_main(c.visible);
    on_tray_menu_event(app, c.item);
    EXPECT_EQ(w->calls(), c.expected);
    // None of these items sets an exit code; only "quit" does.
    EXPECT_FALSE(app->exit_code().has_value());
  }
}

// Summoning and reloading read the token without unlocking: a locked
// keyring counts as signed out and shows no password prompt.
TEST_F(Tray, WindowItemsNeverAskToUnlockTheKeyring) {
  // The token is stored but the vault is locked, so both items find no token and make no
  // kStandalone navigation.
  store_token();
  services.vault->set_locked(true);
  for (const char* item : {"open", "reload"}) {
    SCOPED_TRACE(item);
    auto w = add_main(false);
    on_tray_menu_event(app, item);
    EXPECT_EQ(w->calls(), concat({"is_visible"}, kBringForward));
  }
  EXPECT_TRUE(services.vault->locked());
  // Three reads, all with VaultPrompt::Never: "open" reads once inside the summon, "reload" reads
  // once for itself and once in its summon, 1 + 2 = 3. The vault stays locked.
  EXPECT_EQ(services.vault->read_prompts(), std::vector<shell::VaultPrompt>(3, shell::VaultPrompt::Never));
}

TEST_F(Tray, FailedManualReloadIsLoggedAndTheWindowStillComes) {
  store_token();
  auto w = add_main(true);
  // The window is already visible, so only the item's own navigation runs; its failure is logged
  // with the "manual reload failed: " prefix around the window's own message, and the window is
  // still brought forward.
  w->failures.fail_next("navigate", "webview is gone");
  on_tray_menu_event(app, "reload");
  EXPECT_EQ(w->calls(), concat({kStandalone, "is_visible"}, kBringForward));
  EXPECT_EQ(lines_of("solvane-tray"), Calls{"manual reload failed: navigate failed: webview is gone"});
}

TEST_F(Tray, SignOutResetsTheIndicatorForgetsTheTokenAndShowsTheSignInPage) {
  ASSERT_TRUE(build_tray(app).has_value());
  auto tray = app->fake_tray("main");
  // An attention total of 4 first changes the tooltip and picture, so the checks below prove that
  // signing out puts both back to normal.
  ASSERT_TRUE(update_tray_attention(app, 4).has_value());
  store_token();
  ASSERT_TRUE(load_device_token().has_value());
  auto w = add_main(false);

  on_tray_menu_event(app, "sign_out");

  EXPECT_EQ(tray->tooltip(), "MORVEK Solvane");
  EXPECT_EQ(tray->icon(), decoded(tray_icon_normal()));
  // The credential under CREDENTIAL_SERVICE and CREDENTIAL_ACCOUNT is gone from the vault.
  EXPECT_FALSE(services.vault->secret(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT)));
  // No second navigation: the summon finds no token any more.
  EXPECT_EQ(w->calls(), concat({"navigate solvane://localhost/index.html", "is_visible"}, kBringForward));
}

TEST_F(Tray, SignOutFailureIsSilentAndStillSummons) {
  store_token();
  // Removing the credential fails, yet nothing is written to the tray log and the window is still
  // shown.
  services.vault->failures.fail_next("remove", "keyring locked");
  auto w = add_main(false);
  on_tray_menu_event(app, "sign_out");
  EXPECT_TRUE(lines_of("solvane-tray").empty());
  EXPECT_TRUE(w->visible());
}

TEST_F(Tray, CheckNowWakesThePoller) {
  on_tray_menu_event(app, "check_now");
  // "check_now" only asks the poller to wake; the poller's log line is the sole evidence.
  EXPECT_EQ(lines_of("solvane-poller"), Calls{"wake requested"});
}

TEST_F(Tray, QuietAndResumeDriveTheQuietPeriod) {
  // The lock guard lives only inside the lambda, so the quiet state is not locked while menu
  // events run; the optional deadline is copied out.
  auto deadline = [] {
    auto q = init_quiet_until().lock();
    return *q;
  };
  on_tray_menu_event(app, "quiet_1h");
  EXPECT_EQ(deadline(), services.clock->now() + std::chrono::hours(1));
  // Chosen again later: the hour starts afresh.
  services.clock->advance(std::chrono::minutes(20));
  on_tray_menu_event(app, "quiet_1h");
  EXPECT_EQ(deadline(), services.clock->now() + std::chrono::hours(1));
  on_tray_menu_event(app, "resume_notifications");
  // Resuming clears the deadline to nullopt instead of setting it to now.
  EXPECT_FALSE(deadline().has_value());
}

TEST_F(Tray, QuitExitsWithZero) {
  auto w = add_main(true);
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app->exit_code(), 0);
  // Quitting sets exit code 0 without touching the window, not even a visibility query.
  EXPECT_TRUE(w->calls().empty());
}

// ---- set_start_on_login

TEST_F(Tray, StartOnLoginItemsDriveTheManagerAndLogTheOutcome) {
  auto manager = std::make_shared<fakes::FakeAutostart>();
  // set_start_on_login finds the autostart manager through the app's managed state; the test below
  // covers what happens without one.
  app->manage<shell::Autostart>(manager);

  on_tray_menu_event(app, "stop_start_on_login");  // no entry yet: the manager refuses
  on_tray_menu_event(app, "start_on_login");
  EXPECT_TRUE(manager->enabled());
  on_tray_menu_event(app, "start_on_login");  // again: rewritten, succeeds again
  on_tray_menu_event(app, "stop_start_on_login");
  EXPECT_FALSE(manager->enabled());
  manager->failures.fail_next("enable", "autostart folder is read-only");
  on_tray_menu_event(app, "start_on_login");

  // One line per menu choice, in order. The first comes from disabling before any entry exists;
  // its detail text comes from the manager, so only the prefix and a non-empty remainder are
  // checked. Enabling twice logs "enabled" twice.
  auto lines = lines_of("solvane-tray");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("start-on-login update failed: ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("start-on-login update failed: ").size());
  EXPECT_EQ(lines[1], "start-on-login enabled");
  EXPECT_EQ(lines[2], "start-on-login enabled");
  EXPECT_EQ(lines[3], "start-on-login disabled");
  EXPECT_EQ(lines[4], "start-on-login update failed: autostart folder is read-only");
}

TEST_F(Tray, StartOnLoginWithoutAManagerLogsInsteadOfThrowing) {
  // With no autostart manager registered, the request is logged as a failure under the usual
  // prefix instead of throwing.
  set_start_on_login(app, true);
  auto lines = lines_of("solvane-tray");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("start-on-login update failed: "));
}

// ---- update_tray_attention

TEST_F(Tray, AttentionSetsPictureTooltipAndLineForEveryTotal) {
  // Each total maps to a tooltip and picture: any nonzero total gives the attention picture and a
  // count in the tooltip (one still reads "item"), zero gives the plain tooltip and normal
  // picture. The repeated zero shows there is no change detection: the picture and tooltip are set
  // and logged again. The uint64 maximum is printed in full.
  auto tray = built();
  const auto normal = decoded(tray_icon_normal());
  const auto attention = decoded(tray_icon_attention());
  ASSERT_NE(normal, attention);
  struct Case {
    std::uint64_t total;
    std::string tooltip;
    bool attention;
  } cases[] = {
      {1, "MORVEK Solvane - 1 item need attention", true},
      {2, "MORVEK Solvane - 2 items need attention", true},
      {0, "MORVEK Solvane", false},
      {0, "MORVEK Solvane", false},  // unchanged: set again all the same, logged again
      {1000000, "MORVEK Solvane - 1000000 items need attention", true},
      {std::numeric_limits<std::uint64_t>::max(), "MORVEK Solvane - 18446744073709551615 items need attention", true},
  };
  // n counts updates so far; each update must make exactly one set_icon and one set_tooltip call.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ASSERT_TRUE(update_tray_attention(app, c.total).has_value());
    ++n;
    EXPECT_EQ(tray->tooltip(), c.tooltip);
    EXPECT_EQ(tray->icon(), c.attention ? attention : normal);
    EXPECT_EQ(tray->set_icon_calls(), n);
    EXPECT_EQ(tray->set_tooltip_calls(), n);
    EXPECT_EQ(lines_of("solvane-tray").back(), "attention total=" + std::to_string(c.total));
  }
  // One log line per update, six in all.
  EXPECT_EQ(lines_of("solvane-tray").size(), std::size(cases));
}

TEST_F(Tray, AttentionWithoutATrayIconIsASilentSuccess) {
  // With no icon built, an update succeeds and logs nothing.
  EXPECT_TRUE(update_tray_attention(app, 3).has_value());
  EXPECT_TRUE(log.lines().empty());
}

// An update runs decode, then set_icon, then set_tooltip, then the log line, and stops at the
// first error, returning its text. A decoding failure makes no set_icon call; a set_icon failure
// makes no tooltip call and leaves the normal picture; a tooltip failure leaves the new picture in
// place with the old tooltip. No line is logged in any of these cases.
TEST_F(Tray, AttentionStopsAtTheFirstFailureWithoutALine) {
  auto tray = built();
  const auto normal = decoded(tray_icon_normal());
  const auto attention = decoded(tray_icon_attention());

  app->failures.fail_next("decode_png", "corrupt picture");
  EXPECT_EQ(update_tray_attention(app, 5).error(), "corrupt picture");
  EXPECT_EQ(tray->set_icon_calls(), 0);

  tray->failures.fail_next("set_icon", "item gone");
  EXPECT_EQ(update_tray_attention(app, 5).error(), "item gone");
  EXPECT_EQ(tray->set_tooltip_calls(), 0);
  EXPECT_EQ(tray->icon(), normal);

  // The picture is already the new one when the tooltip fails.
  tray->failures.fail_next("set_tooltip", "item gone");
  EXPECT_EQ(update_tray_attention(app, 5).error(), "item gone");
  EXPECT_EQ(tray->icon(), attention);
  EXPECT_EQ(tray->tooltip(), "MORVEK Solvane");

  EXPECT_TRUE(lines_of("solvane-tray").empty());
}

}  // namespace
}  // namespace solvane
