// The shell started with the Linux desktop facilities.
#include "platform/linux/app.hpp"
#include "platform/linux/desktop.hpp"
#include "platform/linux/services.hpp"

namespace solvane::platform {

// Each facility is handed over as a factory, so nothing is created here; each lambda moves its
// arguments straight into the matching maker.
DesktopFacilities linux_desktop_facilities() {
  DesktopFacilities f;
  f.url_opener = [] { return make_gio_url_opener(); };
  f.notifications = [] { return make_desktop_notifications(); };
  f.autostart = [](std::string identifier, std::string entry_name, std::vector<std::string> args) {
    return make_xdg_autostart(std::move(identifier), std::move(entry_name), std::move(args));
  };
  f.global_shortcuts = [](std::vector<shell::Shortcut> shortcuts,
                          std::function<void(const shell::Shortcut&, shell::ShortcutState)> on_event) {
    // Registration can fail with a text when another client holds a grab or there is no X display.
    return GlobalShortcuts::register_all(std::move(shortcuts), std::move(on_event));
  };
  f.tray = [](SniTrayOptions options) { return SniTray::create(std::move(options)); };
  return f;
}

// The overload without arguments passes the overload taking DesktopFacilities the
// freedesktop-backed set built above.
std::unique_ptr<shell::AppBuilder> make_gtk_app_builder() { return make_gtk_app_builder(linux_desktop_facilities()); }

}  // namespace solvane::platform
