/*
 * Keeps one optional quiet deadline behind a lock, shared by the tray's quiet and resume items and
 * the poller's notify calls. notifier_quiet_for sets it to now plus the period, and
 * notifier_resume clears it. notify_pending_reviews compares it with now before showing a desktop
 * notification. A poisoned lock is logged and treated as no quiet period.
 */
#include "notifier/notifier.hpp"

#include <fmt/format.h>

#include <string>

#include "shell/services.hpp"
#include "support/duration.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kTag = "solvane-notifier";
constexpr std::string_view kTitle = "MORVEK Solvane";
constexpr std::string_view kPoisoned = "quiet state lock poisoned";

using Clock = std::chrono::steady_clock;

Clock::time_point now() { return shell::services().now(); }

// now + d, held at the ends of the clock's range instead of wrapping: a quiet
// period too long to represent lasts as long as the clock can tell.
Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
  const auto step = std::chrono::duration_cast<Clock::duration>(d);
  // max minus a positive step stays in range, so the test itself cannot overflow; the next line
  // does the same for min and a negative step.
  if (step > Clock::duration::zero() && t > Clock::time_point::max() - step) return Clock::time_point::max();
  if (step < Clock::duration::zero() && t < Clock::time_point::min() - step) return Clock::time_point::min();
  return t + step;
}

std::string review_body(std::uint64_t total) {
  return fmt::format("{} {} need your review. Open Solvane to decide.", total, total == 1 ? "item" : "items");
}

}  // namespace

Guarded<QuietDeadline>& init_quiet_until() {
  // Never destroyed: tray handlers may still run while the process exits.
  static auto* quiet = new Guarded<QuietDeadline>();
  return *quiet;
}

void notify_pending_reviews(const shell::AppHandle& app, std::uint64_t total) {
  // A total of zero returns before the clock or the quiet state is read.
  if (total == 0) return;
  const auto present = now();
  {
    auto quiet = init_quiet_until().lock();
    if (quiet.poisoned()) {
      // An unusable quiet state never silences a notification.
      log_line(kTag, kPoisoned);
    } else if (quiet->has_value() && **quiet < present) {
      // A deadline before now is cleared and the notification goes out; a deadline equal to now
      // still suppresses, with zero remaining.
      quiet->reset();
    } else if (quiet->has_value()) {
      const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(**quiet - present);
      // Released before logging so the log write does not hold the quiet lock.
      quiet.unlock();
      log_line(kTag, "notification suppressed; quiet remaining " + format_duration(remaining));
      return;
    }
  }

  // Shown after the lock is released; a null app handle becomes a logged failure rather than a
  // call.
  shell::Status shown = app ? app->notifications().show(kTitle, review_body(total))
                            : shell::fail("no application to show the notification");
  if (shown) {
    logf(kTag, "notification sent total={}", total);
  } else {
    logf(kTag, "notification failed: {}", shown.error());
  }
}

void notifier_quiet_for(std::chrono::nanoseconds d) {
  const auto present = now();
  auto quiet = init_quiet_until().lock();
  if (quiet.poisoned()) {
    log_line(kTag, kPoisoned);
    return;
  }
  *quiet = saturating_add(present, d);
  log_line(kTag, "quiet notifications for " + format_duration(d));
}

void notifier_resume() {
  auto quiet = init_quiet_until().lock();
  if (quiet.poisoned()) {
    log_line(kTag, kPoisoned);
    return;
  }
  quiet->reset();
  log_line(kTag, "notifications resumed");
}

}  // namespace solvane
