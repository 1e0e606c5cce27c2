/*
 * Tests for calling up and hiding the main window through summon_main_window, toggle_main_window,
 * the global shortcut handler and the close-to-tray window event handler. A summon asks
 * is_visible, navigates (kStandalone) only when the window was hidden and a token is present,
 * restores a page whose web process is gone when it did not navigate, then runs the kBringForward
 * steps. A toggle asks is_visible, hides a visible window and otherwise summons, which asks a
 * second time. Failures along the way are swallowed; only a failed reload is logged, to the tray
 * log.
 */
#include "main/window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "main/tray.hpp"
#include "main_fixture.hpp"

namespace solvane {
namespace {

using testing::Calls;
using testing::concat;
using testing::kBringForward;
using testing::kStandalone;
using testing::MainTest;

class WindowPresence : public MainTest {};

// One window state: minimized is applied after the window is added, query_fails arms a failure for
// the next is_visible, token says whether a token is present, and expected lists the exact window
// calls.
struct PresenceCase {
  const char* name;
  bool visible;
  bool minimized;
  bool query_fails;
  bool token;
  Calls expected;
};

TEST_F(WindowPresence, SummonReloadsOnlyAHiddenSignedInWindow) {
  // A minimised window still answers visible, so it is not reloaded, yet bringing it forward
  // unminimises it. A failed visibility query is treated like a visible window: no reload, even
  // with a token.
  const PresenceCase cases[] = {
      {"visible, token", true, false, false, true, concat({"is_visible"}, kBringForward)},
      {"minimised, token", true, true, false, true, concat({"is_visible"}, kBringForward)},
      {"hidden, token", false, false, false, true, concat({"is_visible", kStandalone}, kBringForward)},
      {"hidden, no token", false, false, false, false, concat({"is_visible"}, kBringForward)},
      {"query fails, token", false, false, true, true, concat({"is_visible"}, kBringForward)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first so that a previous case's session token cannot carry over.
    set_session_token(std::nullopt);
    set_signed_in(c.token);
    auto w = add_main(c.visible);
    w->set_minimized(c.minimized);
    if (c.query_fails) w->failures.fail_next("is_visible", "no answer");
    summon_main_window(app);
    EXPECT_EQ(w->calls(), c.expected);
    // Whatever the case, the window ends visible and not minimised, and nothing is logged.
    EXPECT_TRUE(w->visible());
    EXPECT_FALSE(w->minimized());
    EXPECT_TRUE(lines_of("solvane-tray").empty());
  }
}

TEST_F(WindowPresence, ToggleHidesAVisibleWindowAndSummonsOtherwise) {
  // A minimised but visible window is hidden. A hidden window is queried twice, once by the toggle
  // and once by the summon. When the first query fails the toggle summons, and the second query
  // finds the window visible, so there is no navigation despite the token.
  const PresenceCase cases[] = {
      {"visible", true, false, false, true, {"is_visible", "hide"}},
      {"minimised is hidden, not restored", true, true, false, true, {"is_visible", "hide"}},
      {"hidden, token", false, false, false, true, concat({"is_visible", "is_visible", kStandalone}, kBringForward)},
      {"hidden, no token", false, false, false, false, concat({"is_visible", "is_visible"}, kBringForward)},
      // The summon asks again and, finding the window visible, only brings it forward.
      {"query fails", true, false, true, true, concat({"is_visible", "is_visible"}, kBringForward)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_session_token(c.token ? std::optional<std::string>("tok") : std::nullopt);
    auto w = add_main(c.visible);
    w->set_minimized(c.minimized);
    if (c.query_fails) w->failures.fail_next("is_visible", "no answer");
    toggle_main_window(app);
    EXPECT_EQ(w->calls(), c.expected);
  }
}

// Three failures are armed, yet every step is still attempted in the usual order; only the
// navigation failure is logged, with the "reload on summon failed: " prefix, while show and
// unminimize failures stay silent.
TEST_F(WindowPresence, SummonAttemptsEveryStepAndLogsAFailedReload) {
  set_session_token("tok");
  auto w = add_main(false);
  w->failures.fail_next("navigate", "webview is gone");
  w->failures.fail_next("show", "no display");
  w->failures.fail_next("unminimize", "no display");
  summon_main_window(app);
  EXPECT_EQ(w->calls(), concat({"is_visible", kStandalone}, kBringForward));
  EXPECT_EQ(lines_of("solvane-tray"), Calls{"reload on summon failed: navigate failed: webview is gone"});
}

// A window whose web process is gone (it kept dying, and the shell waits
// before loading it again) comes back on every way of calling it up, signed
// in or out and visible or not; a navigation that the summon makes anyway
// loads it without a second load.
TEST_F(WindowPresence, CallingUpAWindowWithoutItsWebProcessLoadsItsPageAtOnce) {
  // Each case pairs a way of calling up the window with its starting visibility and token.
  // restore_page appears whenever no navigation happened on the way; where one did (summoning a
  // hidden signed-in window, or the reload item when signed in) that navigation loads the page and
  // no restore follows.
  struct Case {
    const char* name;
    std::function<void(const shell::AppHandle&)> act;
    bool visible;
    bool token;
    Calls expected;
  };
  auto summon = [](const shell::AppHandle& a) { summon_main_window(a); };
  auto toggle = [](const shell::AppHandle& a) {
    on_toggle_shortcut(a, toggle_shortcut(), shell::ShortcutState::Pressed);
  };
  // Returns a callable that sends the given menu item id.
  auto item = [](const char* id) { return [id](const shell::AppHandle& a) { on_tray_menu_event(a, id); }; };
  auto click = [](const shell::AppHandle& a) {
    shell::TrayIconEvent event;
    event.kind = shell::TrayIconEvent::Kind::Click;
    event.button = shell::MouseButton::Left;
    event.state = shell::ButtonState::Up;
    on_tray_icon_event(a, event);
  };
  const Case cases[] = {
      {"summon, visible, signed out", summon, true, false, concat({"is_visible", "restore_page"}, kBringForward)},
      {"summon, visible, signed in", summon, true, true, concat({"is_visible", "restore_page"}, kBringForward)},
      {"summon, hidden, signed out", summon, false, false, concat({"is_visible", "restore_page"}, kBringForward)},
      {"summon, hidden, signed in", summon, false, true, concat({"is_visible", kStandalone}, kBringForward)},
      {"shortcut, hidden, signed out", toggle, false, false,
       concat({"is_visible", "is_visible", "restore_page"}, kBringForward)},
      {"tray click, visible, signed out", click, true, false, concat({"is_visible", "restore_page"}, kBringForward)},
      {"open, visible, signed out", item("open"), true, false, concat({"is_visible", "restore_page"}, kBringForward)},
      {"reload, visible, signed out", item("reload"), true, false,
       concat({"is_visible", "restore_page"}, kBringForward)},
      {"reload, visible, signed in", item("reload"), true, true, concat({kStandalone, "is_visible"}, kBringForward)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_signed_in(c.token);
    auto w = add_main(c.visible);
    w->set_page_gone(true);
    c.act(app);
    EXPECT_EQ(w->calls(), c.expected);
    // After every case the page is no longer marked gone.
    EXPECT_FALSE(w->page_gone());
    EXPECT_TRUE(lines_of("solvane-tray").empty());
  }
}

// A failed page restore is neither logged nor allowed to stop the summon; the window is still
// brought forward.
TEST_F(WindowPresence, AFailedPageRestoreStillBringsTheWindowForward) {
  auto w = add_main(true);
  w->set_page_gone(true);
  w->failures.fail_next("restore_page", "window main is gone");
  summon_main_window(app);
  EXPECT_EQ(w->calls(), concat({"is_visible"}, kBringForward));
  EXPECT_TRUE(log.lines().empty());
}

// Only a window named "other" exists: all three entry points find no main window, make no calls on
// the other window and log nothing.
TEST_F(WindowPresence, NoMainWindowMeansNothingHappens) {
  set_session_token("tok");
  auto other = app->add_window("other");
  summon_main_window(app);
  toggle_main_window(app);
  on_toggle_shortcut(app, toggle_shortcut(), shell::ShortcutState::Pressed);
  EXPECT_TRUE(other->calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

// A failed hide is ignored: no summon follows and nothing is logged.
TEST_F(WindowPresence, ToggleIgnoresAFailedHide) {
  auto w = add_main(true);
  w->failures.fail_next("hide", "refused");
  toggle_main_window(app);
  EXPECT_EQ(w->calls(), (Calls{"is_visible", "hide"}));
  EXPECT_TRUE(log.lines().empty());
}

// The toggle shortcut is Ctrl+Shift+KeyA with an id derived by shortcut_id. The "other id" case
// keeps the same modifiers and key but flips the lowest bit of the id, and does not toggle, so the
// handler matches on the id; releases never toggle.
TEST_F(WindowPresence, ShortcutTogglesOnlyOnItsOwnPress) {
  const shell::Shortcut& own = toggle_shortcut();
  EXPECT_EQ(own.modifiers, shell::kModControl | shell::kModShift);
  EXPECT_EQ(own.key, "KeyA");
  EXPECT_EQ(own.id, shell::shortcut_id(own.modifiers, own.key));

  shell::Shortcut same_keys_other_id = own;
  same_keys_other_id.id ^= 1;
  struct Case {
    const char* name;
    shell::Shortcut shortcut;
    shell::ShortcutState state;
    bool toggles;
  } cases[] = {
      {"press", own, shell::ShortcutState::Pressed, true},
      {"release", own, shell::ShortcutState::Released, false},
      {"other modifiers", shell::make_shortcut(shell::kModControl | shell::kModAlt, "KeyA"),
       shell::ShortcutState::Pressed, false},
      {"other key", shell::make_shortcut(shell::kModControl | shell::kModShift, "KeyB"), shell::ShortcutState::Pressed,
       false},
      {"other id", same_keys_other_id, shell::ShortcutState::Pressed, false},
  };
  for (const auto& c : cases) {
    auto w = add_main(true);
    on_toggle_shortcut(app, c.shortcut, c.state);
    // Each window starts visible, so a toggle shows up as the window now being hidden.
    EXPECT_EQ(!w->visible(), c.toggles) << c.name;
  }
}

TEST_F(WindowPresence, ShortcutReleaseFromAnotherThreadTouchesNothing) {
  auto w = add_main(true);
  // A release is rejected before any window call, so this call from a second thread records no
  // calls.
  std::thread t([&] { on_toggle_shortcut(app, toggle_shortcut(), shell::ShortcutState::Released); });
  t.join();
  EXPECT_TRUE(w->calls().empty());
}

TEST_F(WindowPresence, CloseRequestHidesInsteadOfClosing) {
  auto w = add_main(true);
  w->on_window_event(hide_to_tray_on_close(w));
  // request_close returns true here while the window ends hidden; the next test shows it stays
  // true when the hide fails.
  EXPECT_TRUE(w->request_close());
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(lines_of("solvane-window"), Calls{"close requested; hiding to tray"});
}

TEST_F(WindowPresence, FailedHideOnCloseStillPreventsTheClose) {
  auto w = add_main(true);
  w->on_window_event(hide_to_tray_on_close(w));
  w->failures.fail_next("hide", "window busy");
  EXPECT_TRUE(w->request_close());
  EXPECT_TRUE(w->visible());
  // The hide failure is logged under the window tag, but the close is still refused and the window
  // stays visible.
  EXPECT_EQ(lines_of("solvane-window"), Calls{"hide on close failed: window busy"});
}

TEST_F(WindowPresence, OtherWindowEventsAreIgnored) {
  auto w = add_main(true);
  w->on_window_event(hide_to_tray_on_close(w));
  using K = shell::WindowEvent::Kind;
  // No event kind other than a close request makes any window call or writes a log line.
  for (K k :
       {K::Destroyed, K::Focused, K::Unfocused, K::Resized, K::Moved, K::ScaleFactorChanged, K::ThemeChanged, K::Other})
    w->send_event(k);
  EXPECT_TRUE(w->calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace solvane
