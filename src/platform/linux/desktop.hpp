#pragma once
// The Linux desktop facilities: tray icon, notifications, credential vault,
// start-on-login, global shortcut, URL opener and host name. Each is a
// client of the standard freedesktop service that does the job.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facilities.hpp"
#include "shell/tray.hpp"
#include "shell/vault.hpp"

namespace solvane::platform {

// A StatusNotifierItem on the session bus with a com.canonical.dbusmenu menu.
// Main thread only (its D-Bus objects live on the default main context); the
// callbacks run there too.
struct SniTrayOptions {
  std::string id;
  shell::Image icon;
  std::string tooltip;
  std::vector<shell::MenuEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const shell::TrayIconEvent& event)> on_icon;
};

class SniTray {
 public:
  virtual ~SniTray() = default;
  // Fails only when the session bus cannot be reached.
  static shell::Expected<std::unique_ptr<SniTray>> create(SniTrayOptions options);
  virtual const std::string& id() const = 0;
  // The well-known bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
  virtual const std::string& bus_name() const = 0;
  virtual shell::Status set_icon(const shell::Image& image) = 0;  // emits NewIcon
  virtual shell::Status set_tooltip(std::string_view text) = 0;   // emits NewToolTip
};

// freedesktop Notifications, application name "MORVEK Solvane". Any thread.
std::shared_ptr<shell::Notifications> make_desktop_notifications();

// Secret Service with a schema over the attributes "service" and "account".
// Any thread; every call is bounded by `timeout` and then fails with a text.
// The default leaves a user time to answer a keyring's unlock prompt.
inline constexpr std::chrono::milliseconds kSecretServiceTimeout{60'000};
std::shared_ptr<shell::CredentialVault> make_secret_service_vault(
    std::chrono::milliseconds timeout = kSecretServiceTimeout);

// The XDG Autostart entry <identifier>.desktop in the user's autostart
// folder, starting the running executable with `args`; its icon is the
// theme icon named `identifier`, as the installed desktop entry's. Any thread.
std::shared_ptr<shell::Autostart> make_xdg_autostart(std::string identifier, std::string entry_name,
                                                     std::vector<std::string> args);
// The Exec value of a desktop entry that runs `program` with `args`, as it is
// written in the file: every argument quoted and escaped by the Desktop
// Entry rules, "%" doubled, then the file's own string escaping on top.
std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args);
// The whole autostart entry file for `name`, shown with the theme icon `icon`,
// running `program` with `args`.
std::string autostart_entry_text(std::string_view name, std::string_view icon, std::string_view program,
                                 const std::vector<std::string>& args);

// An X11 key grab of each shortcut on the root window (with the lock
// modifier variants). Main thread; GDK must be open on its X11 backend.
// Pressed is reported on the main thread, once per press (auto-repeat is
// ignored); Released follows the key's release.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails with a text when another client holds a grab, or without an X
  // display.
  static shell::Expected<std::unique_ptr<GlobalShortcuts>> register_all(
      std::vector<shell::Shortcut> shortcuts,
      std::function<void(const shell::Shortcut&, shell::ShortcutState)> on_event);
};

// The desktop's default handler for a URL (GIO). Any thread.
std::shared_ptr<shell::UrlOpener> make_gio_url_opener();

// The host name without its domain; nothing when it cannot be read.
std::optional<std::string> read_host_name();
// `full` cut before its first "."; nothing when that leaves it empty or when
// it is not valid UTF-8.
std::optional<std::string> short_host_name(std::string_view full);

}  // namespace solvane::platform
