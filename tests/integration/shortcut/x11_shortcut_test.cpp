// The global shortcut as an X11 key grab, driven with xdotool on the test
// session's X display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"
#include "support/log.hpp"

// clang-format off
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#undef Status

namespace solvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

const shell::Shortcut kToggle = shell::make_shortcut(shell::kModControl | shell::kModShift, "KeyA");

void xdotool(std::vector<std::string> args) {
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                           &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

// Events as the handler saw them: "pressed" / "released".
struct Recorder {
  std::vector<std::string> seen;
  std::vector<shell::Shortcut> shortcuts;
  auto handler() {
    return [this](const shell::Shortcut& s, shell::ShortcutState state) {
      shortcuts.push_back(s);
      seen.push_back(state == shell::ShortcutState::Pressed ? "pressed" : "released");
    };
  }
  // Lets the X events through the GDK main loop.
  void settle() {
    pump_until([] { return false; }, 150ms);
  }
};

// Another X client, as a second instance or another program would be.
class OtherClient {
 public:
  OtherClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Grabs Control+Shift+A with the given extra modifiers; the X error code.
  int grab(std::vector<unsigned> extras) {
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
      last_error_ = e->error_code;
      return 0;
    });
    last_error_ = 0;
    KeyCode a = XKeysymToKeycode(dpy_, XK_a);
    for (unsigned extra : extras) {
      XGrabKey(dpy_, a, ControlMask | ShiftMask | extra, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy_, False);
    XSetErrorHandler(old);
    return last_error_;
  }

 private:
  Display* dpy_;
  static inline int last_error_ = 0;
};

TEST(GlobalShortcutWithoutDisplay, FailsWithAText) {
  if (gdk_display_get_default()) GTEST_SKIP() << "GDK was opened by an earlier test";
  auto r = GlobalShortcuts::register_all({kToggle}, [](const shell::Shortcut&, shell::ShortcutState) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no X display"), std::string::npos) << r.error();
}

class GlobalShortcut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(GlobalShortcut, PressHoldAndReleaseWithAndWithoutLockKeys) {
  Recorder rec;
  auto grabbed = GlobalShortcuts::register_all({kToggle}, rec.handler());
  ASSERT_TRUE(grabbed.has_value()) << grabbed.error();

  struct Case {
    const char* name;
    const char* lock_key;  // toggled on before and off after
  };
  for (const Case& c : {Case{"plain", nullptr}, Case{"caps lock on", "Caps_Lock"}, Case{"num lock on", "Num_Lock"}}) {
    SCOPED_TRACE(c.name);
    rec.seen.clear();
    if (c.lock_key) xdotool({"key", c.lock_key});
    xdotool({"keydown", "ctrl+shift+a"});
    ASSERT_TRUE(pump_until([&] { return !rec.seen.empty(); }, 3s));
    // Held past the X server's auto-repeat delay: the repeated presses
    // report nothing more.
    if (!c.lock_key) pump_until([] { return false; }, 1200ms);
    rec.settle();
    EXPECT_EQ(rec.seen, std::vector<std::string>{"pressed"});
    xdotool({"keyup", "a"});
    xdotool({"keyup", "shift+ctrl"});
    ASSERT_TRUE(pump_until([&] { return rec.seen.size() == 2; }, 3s));
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"pressed", "released"}));
    if (c.lock_key) xdotool({"key", c.lock_key});
  }
  for (const auto& s : rec.shortcuts) EXPECT_EQ(s, kToggle);

  // Released even when the modifiers go up before the key.
  rec.seen.clear();
  xdotool({"keydown", "ctrl+shift+a"});
  xdotool({"keyup", "ctrl+shift"});
  xdotool({"keyup", "a"});
  ASSERT_TRUE(pump_until([&] { return rec.seen.size() == 2; }, 3s));
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"pressed", "released"}));

  // Other combinations of the same key are not the shortcut.
  rec.seen.clear();
  for (const char* combo : {"a", "ctrl+a", "shift+a", "ctrl+shift+alt+a", "ctrl+shift+b"}) xdotool({"key", combo});
  rec.settle();
  EXPECT_TRUE(rec.seen.empty());
}

TEST_F(GlobalShortcut, HeldByAnotherClientFailsAndLeavesNothingGrabbed) {
  {
    OtherClient first;
    // Only the CapsLock variant is taken, so some of ours would succeed.
    ASSERT_EQ(first.grab({LockMask}), 0);
    auto second = GlobalShortcuts::register_all({kToggle}, [](const shell::Shortcut&, shell::ShortcutState) {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(),
              "the global shortcut Ctrl+Shift+A is held by another program or by another running copy of "
              "MORVEK Solvane");
    // The variants that were granted were given back.
    OtherClient third;
    EXPECT_EQ(third.grab({0}), 0);
  }
  // Both clients are gone: the shortcut is free again.
  Recorder rec;
  auto again = GlobalShortcuts::register_all({kToggle}, rec.handler());
  ASSERT_TRUE(again.has_value()) << again.error();
  // And while we hold it, another client is refused.
  OtherClient other;
  EXPECT_EQ(other.grab({0}), BadAccess);
}

TEST_F(GlobalShortcut, ReleasedWithTheObjectAndBadKeysRefused) {
  {
    auto held = GlobalShortcuts::register_all({kToggle}, [](const shell::Shortcut&, shell::ShortcutState) {});
    ASSERT_TRUE(held.has_value());
  }
  OtherClient other;
  EXPECT_EQ(other.grab({0, LockMask}), 0);

  auto bad = GlobalShortcuts::register_all({shell::make_shortcut(shell::kModControl, "Keyboard")},
                                           [](const shell::Shortcut&, shell::ShortcutState) {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unsupported key for a global shortcut: Keyboard");
}

TEST_F(GlobalShortcut, AHandlerThatThrowsIsLogged) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  bool called = false;
  auto grabbed = GlobalShortcuts::register_all({kToggle}, [&](const shell::Shortcut&, shell::ShortcutState) {
    called = true;
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(grabbed.has_value());
  xdotool({"key", "ctrl+shift+a"});
  pump_until([&] { return lines.size() >= 2; }, 3s);
  set_log_sink({});
  EXPECT_TRUE(called);
  EXPECT_EQ(lines, (std::vector<std::string>(2, "[solvane] global shortcut handler failed: boom")));
}

}  // namespace
}  // namespace solvane::platform
