#pragma once
// What the end-to-end tests read from the desktop services: the program's
// tray item and its menu on the session bus, and the keyring.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace solvane::e2e {

// The bus name of the StatusNotifierItem that process `pid` owns.
std::optional<std::string> tray_bus_name(pid_t pid);
// The tray item's tooltip text (the ToolTip's title, else its description).
std::optional<std::string> tray_tooltip(const std::string& bus_name);
// Whether the tray picture carries the red attention badge.
std::optional<bool> tray_shows_badge(const std::string& bus_name);
// Draws the tray item as a desktop would show it with its tooltip open: the
// exported picture beside the tooltip text, saved as a PNG at `path`.
bool draw_tray_with_tooltip(const std::string& bus_name, const std::filesystem::path& path);
// Chooses the menu item with this label, as a click in the desktop's menu does.
bool tray_menu_choose(const std::string& bus_name, const std::string& label);

// The device token in the keyring under the program's service and account.
std::optional<std::string> keyring_device_token();

}  // namespace solvane::e2e
