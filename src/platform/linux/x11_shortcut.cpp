// Global shortcuts as passive key grabs on the X11 root window.
#include <exception>
#include <string>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "support/log.hpp"

// Xlib defines Status (and more) as macros; its headers come after ours and
// the one that collides with shell::Status is dropped.
// clang-format off
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#undef Status

namespace solvane::platform {

namespace {

constexpr const char* kLogTag = "solvane";
// The modifiers a shortcut is defined by; lock keys are not among them.
constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Who may hold a shortcut that this program cannot grab: the texts reach the
// user through the start-up failure line.
constexpr const char* kProductName = "MORVEK Solvane";

// As a keyboard's key caps name it: "Ctrl+Shift+A", "Alt+F4", "Super+1".
std::string describe(const shell::Shortcut& s) {
  std::string out;
  if (s.modifiers & shell::kModControl) out += "Ctrl+";
  if (s.modifiers & shell::kModShift) out += "Shift+";
  if (s.modifiers & shell::kModAlt) out += "Alt+";
  if (s.modifiers & shell::kModSuper) out += "Super+";
  std::string_view key = s.key;
  if (key.starts_with("Key")) {
    key.remove_prefix(3);
  } else if (key.starts_with("Digit")) {
    key.remove_prefix(5);
  }
  return out.append(key);
}

// "KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F12".
KeySym keysym_for(std::string_view key) {
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') return XK_a + (key[3] - 'A');
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') return XK_0 + (key[5] - '0');
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return NoSymbol;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 12) return XK_F1 + (n - 1);
  }
  return NoSymbol;
}

unsigned x_modifiers(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & shell::kModShift) m |= ShiftMask;
  if (mods & shell::kModControl) m |= ControlMask;
  if (mods & shell::kModAlt) m |= Mod1Mask;
  if (mods & shell::kModSuper) m |= Mod4Mask;
  return m;
}

// The modifier bit that NumLock sets on this keyboard map, 0 when none.
unsigned numlock_mask(Display* dpy) {
  unsigned mask = 0;
  KeyCode numlock = XKeysymToKeycode(dpy, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  for (int mod = 0; mod < 8 && numlock; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == numlock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  using Handler = std::function<void(const shell::Shortcut&, shell::ShortcutState)>;

  static shell::Expected<std::unique_ptr<GlobalShortcuts>> create(std::vector<shell::Shortcut> shortcuts,
                                                                  Handler on_event) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return shell::fail("no X display: global shortcuts need GDK open on an X11 display");
    if (!GDK_IS_X11_DISPLAY(display)) {
      return shell::fail("global shortcuts need an X11 display; this display is not X11 (GDK_BACKEND=x11)");
    }
    std::unique_ptr<X11Shortcuts> self(new X11Shortcuts(display, std::move(on_event)));
    for (auto& s : shortcuts) {
      if (auto grabbed = self->grab(std::move(s)); !grabbed) return shell::fail(grabbed.error());
    }
    // Holding the keys then repeats the press without a release in between,
    // so a press while the key is down can be told from a new one.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(self->xdpy_, True, &supported);
    gdk_window_add_filter(self->root_gdk_, on_xevent, self.get());
    self->filtering_ = true;
    return std::unique_ptr<GlobalShortcuts>(std::move(self));
  }

  ~X11Shortcuts() override {
    if (filtering_) gdk_window_remove_filter(root_gdk_, on_xevent, this);
    gdk_x11_display_error_trap_push(display_);
    for (const auto& g : grabs_) ungrab(g);
    // Sent now, not whenever GDK next flushes: another program may be
    // waiting for the keys.
    XSync(xdpy_, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
    g_object_unref(display_);
  }

 private:
  struct Grab {
    shell::Shortcut shortcut;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool down = false;
  };

  X11Shortcuts(GdkDisplay* display, Handler on_event)
      : display_(GDK_DISPLAY(g_object_ref(display))),
        xdpy_(gdk_x11_display_get_xdisplay(display)),
        root_gdk_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        root_(gdk_x11_window_get_xid(root_gdk_)),
        on_event_(std::move(on_event)) {
    unsigned numlock = numlock_mask(xdpy_);
    lock_variants_ = {0, LockMask};
    if (numlock) {
      lock_variants_.push_back(numlock);
      lock_variants_.push_back(numlock | LockMask);
    }
  }

  shell::Status grab(shell::Shortcut shortcut) {
    KeySym sym = keysym_for(shortcut.key);
    if (sym == NoSymbol) return shell::fail("unsupported key for a global shortcut: " + shortcut.key);
    Grab g;
    g.keycode = XKeysymToKeycode(xdpy_, sym);
    if (!g.keycode) return shell::fail("no key on this keyboard for the global shortcut " + describe(shortcut));
    g.modifiers = x_modifiers(shortcut.modifiers);
    g.shortcut = std::move(shortcut);

    // XGrabKey reports a grab held by another client only as an
    // asynchronous BadAccess; GDK's error trap catches it (XSetErrorHandler
    // is process-wide and would race with GDK's own handler).
    gdk_x11_display_error_trap_push(display_);
    for (unsigned lock : lock_variants_) {
      XGrabKey(xdpy_, g.keycode, g.modifiers | lock, root_, False, GrabModeAsync, GrabModeAsync);
    }
    int error = gdk_x11_display_error_trap_pop(display_);
    if (error) {
      // Some variants may have been granted: give those back.
      gdk_x11_display_error_trap_push(display_);
      ungrab(g);
      XSync(xdpy_, False);
      gdk_x11_display_error_trap_pop_ignored(display_);
      if (error == BadAccess) {
        return shell::fail("the global shortcut " + describe(g.shortcut) +
                           " is held by another program or by another running copy of " + kProductName);
      }
      return shell::fail("cannot register the global shortcut " + describe(g.shortcut) + ": X error " +
                         std::to_string(error));
    }
    grabs_.push_back(std::move(g));
    return {};
  }

  void ungrab(const Grab& g) const {
    for (unsigned lock : lock_variants_) XUngrabKey(xdpy_, g.keycode, g.modifiers | lock, root_);
  }

  // Runs on the main thread, inside GDK's event dispatch.
  static GdkFilterReturn on_xevent(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* xev = static_cast<XEvent*>(raw);
    if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = xev->xkey;
    if (key.window != self->root_) return GDK_FILTER_CONTINUE;
    for (auto& g : self->grabs_) {
      if (key.keycode != g.keycode) continue;
      if (xev->type == KeyPress) {
        if ((key.state & kShortcutModifiers) != g.modifiers) continue;
        if (g.down) return GDK_FILTER_REMOVE;  // auto-repeat while held
        g.down = true;
        self->report(g.shortcut, shell::ShortcutState::Pressed);
      } else {
        // The modifiers may already be up when the key itself is released.
        if (!g.down) continue;
        g.down = false;
        self->report(g.shortcut, shell::ShortcutState::Released);
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  void report(shell::Shortcut shortcut, shell::ShortcutState state) {
    // Copies: the handler may end the application and with it this object.
    auto fn = on_event_;
    if (!fn) return;
    try {
      fn(shortcut, state);
    } catch (const std::exception& e) {
      logf(kLogTag, "global shortcut handler failed: {}", e.what());
    } catch (...) {
      log_line(kLogTag, "global shortcut handler failed");
    }
  }

  GdkDisplay* display_;
  Display* xdpy_;
  GdkWindow* root_gdk_;
  Window root_;
  Handler on_event_;
  std::vector<unsigned> lock_variants_;
  std::vector<Grab> grabs_;
  bool filtering_ = false;
};

}  // namespace

shell::Expected<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::register_all(
    std::vector<shell::Shortcut> shortcuts,
    std::function<void(const shell::Shortcut&, shell::ShortcutState)> on_event) {
  return X11Shortcuts::create(std::move(shortcuts), std::move(on_event));
}

}  // namespace solvane::platform
