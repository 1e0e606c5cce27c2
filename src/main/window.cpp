#include "main/window.hpp"

#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "support/log.hpp"

namespace solvane {

const shell::Shortcut& toggle_shortcut() {
  static const shell::Shortcut shortcut = shell::make_shortcut(shell::kModControl | shell::kModShift, "KeyA");
  return shortcut;
}

void summon_main_window(const shell::AppHandle& app) {
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  if (!window) return;

  // A failed visibility query counts as visible: better to bring forward the
  // page the user had than to reload it on a guess.
  auto visible = window->is_visible();
  if (visible && !*visible) {
    // A hidden window may show a stale surface; while signed in it is sent
    // back to the review surface before it reappears.
    if (load_device_token().has_value()) {
      if (auto r = open_standalone(app); !r) logf("solvane-tray", "reload on summon failed: {}", r.error());
    }
  }

  // A window whose web process kept dying waits before it loads its page
  // again; the user who calls it up is not kept waiting on a dead frame,
  // signed in or not.
  (void)window->restore_page();

  // Each step is tried on its own: a failed show must not keep the window
  // minimised or unfocused when those steps can still help.
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void toggle_main_window(const shell::AppHandle& app) {
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  if (!window) return;

  // A minimised window counts as visible, so the shortcut hides it rather
  // than restoring it.
  if (auto visible = window->is_visible(); visible && *visible) {
    (void)window->hide();
    return;
  }
  summon_main_window(app);
}

void on_toggle_shortcut(const shell::AppHandle& app, const shell::Shortcut& shortcut, shell::ShortcutState state) {
  // Releases arrive on the facility's own thread: compare and return without
  // touching the window.
  if (shortcut != toggle_shortcut() || state != shell::ShortcutState::Pressed) return;
  toggle_main_window(app);
}

shell::WindowEventHandler hide_to_tray_on_close(std::shared_ptr<shell::Window> window) {
  // The handler lives in the window it hides: a strong handle would keep the
  // window alive for ever.
  return [weak = std::weak_ptr<shell::Window>(window)](const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    // Prevent first: even when hiding fails the window must not be destroyed,
    // since the program has no way to make it again.
    if (event.close_request) event.close_request->prevent_close();
    auto target = weak.lock();
    if (!target) return;
    if (auto r = target->hide(); r) {
      log_line("solvane-window", "close requested; hiding to tray");
    } else {
      logf("solvane-window", "hide on close failed: {}", r.error());
    }
  };
}

}  // namespace solvane
