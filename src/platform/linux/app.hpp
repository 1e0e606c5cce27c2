#pragma once
// The GTK 3 + WebKitGTK application: builder, running application, main-thread
// marshalling and the IPC handler thread. The desktop facilities that plugins
// and the tray use are passed in, so the shell can be started with other
// implementations of them (the integration tests do).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/desktop.hpp"
#include "shell/app.hpp"

namespace solvane::platform {

struct DesktopFacilities {
  std::function<std::shared_ptr<shell::UrlOpener>()> url_opener;
  std::function<std::shared_ptr<shell::Notifications>()> notifications;
  std::function<std::shared_ptr<shell::Autostart>(std::string identifier, std::string entry_name,
                                                  std::vector<std::string> args)>
      autostart;
  std::function<shell::Expected<std::unique_ptr<GlobalShortcuts>>(
      std::vector<shell::Shortcut> shortcuts,
      std::function<void(const shell::Shortcut&, shell::ShortcutState)> on_event)>
      global_shortcuts;
  std::function<shell::Expected<std::unique_ptr<SniTray>>(SniTrayOptions options)> tray;
};

// The facilities of desktop.hpp: GIO opener, freedesktop notifications, XDG
// autostart, X11 key grabs and the StatusNotifierItem tray.
DesktopFacilities linux_desktop_facilities();

// A builder whose plugins and tray use `facilities`. The thread that calls
// build() becomes the main thread; run() must be called on it.
std::unique_ptr<shell::AppBuilder> make_gtk_app_builder(DesktopFacilities facilities);

}  // namespace solvane::platform
