#pragma once
// The tray icon, its menu, the start-on-login switch and the attention
// indicator.
#include <cstdint>
#include <span>
#include <string>

#include "shell/app.hpp"

namespace solvane {

inline constexpr std::string_view TRAY_ID = "main";
// The tooltip of the tray icon while nothing needs attention.
inline constexpr std::string_view TRAY_TOOLTIP = "MORVEK Solvane";

// Sets the tray picture and tooltip for an attention total; success without
// a tray icon. Both are set on every call, also when they do not change:
// whether the notification area hears of an unchanged value is the tray
// icon's affair (shell::TrayIcon). Any thread (the changes run on the main
// thread).
shell::Status update_tray_attention(const shell::AppHandle& app, std::uint64_t total);

// Builds the tray icon `main` with its nine-item menu. Main thread.
shell::Status build_tray(const shell::AppHandle& app);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);
void set_start_on_login(const shell::AppHandle& app, bool enable);

// The two tray pictures (PNG bytes).
std::span<const std::uint8_t> tray_icon_normal();
std::span<const std::uint8_t> tray_icon_attention();

}  // namespace solvane
