#include "main/tray.hpp"

#include <chrono>

#include "commands/commands.hpp"
#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "main/window.hpp"
#include "notifier/notifier.hpp"
#include "poller/poller.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr auto QUIET_PERIOD = std::chrono::seconds(3600);

shell::MenuItem item(std::string id, std::string text) {
  return shell::MenuItem{std::move(id), std::move(text), true, std::nullopt};
}

}  // namespace

shell::Status build_tray(const shell::AppHandle& app) {
  std::vector<shell::MenuEntry> menu{
      item("open", "Open Solvane"),
      item("reload", "Reload Solvane"),
      item("check_now", "Check for attention now"),
      shell::MenuSeparator{},
      item("quiet_1h", "Quiet notifications for 1 hour"),
      item("resume_notifications", "Resume notifications"),
      shell::MenuSeparator{},
      item("start_on_login", "Start Solvane on login"),
      item("stop_start_on_login", "Stop starting on login"),
      shell::MenuSeparator{},
      item("sign_out", "Sign out / revoke device"),
      item("quit", "Quit MORVEK Solvane"),
  };

  auto image = app->decode_png(tray_icon_normal());
  if (!image) return shell::fail(image.error());

  shell::TrayConfig config;
  config.id = std::string(TRAY_ID);
  config.icon = std::move(*image);
  config.tooltip = std::string(TRAY_TOOLTIP);
  config.menu = std::move(menu);
  // A left click summons the window; the menu belongs to the right button.
  config.menu_on_left_click = false;
  config.on_menu = on_tray_menu_event;
  config.on_icon = on_tray_icon_event;
  return app->create_tray(std::move(config));
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    summon_main_window(app);
  } else if (item_id == "reload") {
    if (load_device_token().has_value()) {
      if (auto r = open_standalone(app); !r) logf("solvane-tray", "manual reload failed: {}", r.error());
    }
    summon_main_window(app);
  } else if (item_id == "check_now") {
    request_poll_wake();
  } else if (item_id == "quiet_1h") {
    notifier_quiet_for(QUIET_PERIOD);
  } else if (item_id == "resume_notifications") {
    notifier_resume();
  } else if (item_id == "start_on_login") {
    set_start_on_login(app, true);
  } else if (item_id == "stop_start_on_login") {
    set_start_on_login(app, false);
  } else if (item_id == "sign_out") {
    // Sign-out reports its own trouble where it matters (the page); from the
    // tray the user simply sees the window come back on the sign-in page.
    (void)sign_out_locally(app);
    summon_main_window(app);
  } else if (item_id == "quit") {
    app->exit(0);
  }
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Summon on the release of the left button only; a double click arrives as
  // its own event after two releases and needs nothing more.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    summon_main_window(app);
  }
}

void set_start_on_login(const shell::AppHandle& app, bool enable) {
  auto manager = app->try_state<shell::Autostart>();
  if (!manager) {
    log_line("solvane-tray", "start-on-login update failed: start-on-login manager is not registered");
    return;
  }
  if (auto r = enable ? manager->enable() : manager->disable(); r) {
    logf("solvane-tray", "start-on-login {}", enable ? "enabled" : "disabled");
  } else {
    logf("solvane-tray", "start-on-login update failed: {}", r.error());
  }
}

}  // namespace solvane
