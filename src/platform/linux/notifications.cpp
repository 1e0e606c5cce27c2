/*
 * Shows desktop notifications through libnotify. show() copies the title and body into strings,
 * then under one mutex shared by every instance initialises libnotify on first use with kAppName,
 * creates a notification and shows it. Any failure comes back as a failed Status, with the
 * GError's text when libnotify gives one. make_desktop_notifications hands out a new instance on
 * each call, and all of them share that lock.
 */
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/linux/desktop.hpp"
#include "platform/linux/desktop_glib.hpp"

namespace solvane::platform {

namespace {

constexpr const char* kAppName = "MORVEK Solvane";

class LibnotifyNotifications final : public shell::Notifications {
 public:
  shell::Status show(std::string_view title, std::string_view body) override {
    // A string_view need not end in NUL, so these copies give libnotify proper C strings.
    std::string summary(title);
    std::string text(body);
    // libnotify keeps process-wide state (its application name and the
    // proxy of the notification service) without locking of its own.
    std::lock_guard lock(mu_);
    if (!notify_is_initted() && !notify_init(kAppName)) {
      return shell::fail("cannot initialise desktop notifications");
    }
    glib::Obj<NotifyNotification> n(notify_notification_new(summary.c_str(), text.c_str(), nullptr));
    if (!n) return shell::fail("cannot create a desktop notification");
    GError* raw = nullptr;
    if (!notify_notification_show(n.get(), &raw)) {
      glib::Error error(raw);
      return shell::fail(glib::error_text(error.get()));
    }
    return {};
  }

 private:
  static inline std::mutex mu_;
};

}  // namespace

std::shared_ptr<shell::Notifications> make_desktop_notifications() {
  return std::make_shared<LibnotifyNotifications>();
}

}  // namespace solvane::platform
