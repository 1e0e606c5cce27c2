#pragma once
// The desktop facilities that start-up adds to the shell: URL opener,
// desktop notifications, start-on-login and the global shortcut.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace solvane::shell {

class App;
using AppHandle = std::shared_ptr<App>;

// Hands a URL to the desktop's default handler. Any thread.
// Failure: the handler's error text.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

// Desktop notifications. show() is accepted by the notification service or
// refused with its error text. Any thread (it may block briefly on D-Bus).
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Status show(std::string_view title, std::string_view body) = 0;
};

// The start-on-login entry of this program. Any thread.
// disable() fails with a clear text when no entry exists.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Expected<bool> is_enabled() = 0;
};

// Modifier bits of a shortcut.
enum Modifier : std::uint32_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

// A shortcut is described by its modifiers, its key ("KeyA" ... "KeyZ") and
// an identifier derived from the two.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string key;
  std::uint32_t id = 0;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The identifier the facility derives from modifiers and key.
std::uint32_t shortcut_id(std::uint32_t modifiers, std::string_view key);
inline Shortcut make_shortcut(std::uint32_t modifiers, std::string key) {
  auto id = shortcut_id(modifiers, key);
  return Shortcut{modifiers, std::move(key), id};
}

enum class ShortcutState { Pressed, Released };

// Pressed is reported on the main thread; Released may come from another
// thread, so a handler must be callable from any thread.
using ShortcutHandler = std::function<void(const AppHandle&, const Shortcut&, ShortcutState)>;

}  // namespace solvane::shell
