#pragma once
// Presence of the main window: summon, toggle, the global shortcut, and
// hide-to-tray on close.
#include "shell/app.hpp"

namespace solvane {

// Control+Shift+A.
const shell::Shortcut& toggle_shortcut();

void summon_main_window(const shell::AppHandle& app);
void toggle_main_window(const shell::AppHandle& app);
void on_toggle_shortcut(const shell::AppHandle& app, const shell::Shortcut& shortcut, shell::ShortcutState state);
// The close handler of `window`, which it holds weakly: the handler is
// attached to that very window.
shell::WindowEventHandler hide_to_tray_on_close(std::shared_ptr<shell::Window> window);

}  // namespace solvane
