#pragma once
// The notification-area icon with its context menu.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/types.hpp"

namespace solvane::shell {

class App;
using AppHandle = std::shared_ptr<App>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;  // meaningful for Click
};

// Handlers run on the main thread. The menu handler gets the chosen item's id.
using TrayMenuHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayConfig {
  std::string id;
  Image icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

// Looked up by id through the application. Both setters may be called from
// any thread; the change is carried out on the main thread and the call
// waits for it (or runs at once on the main thread).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Setting the picture or tooltip the icon already shows succeeds and need
  // not be announced to the notification area again.
  virtual Status set_icon(const Image& image) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
};

}  // namespace solvane::shell
