#pragma once
// Desktop notifications of pending reviews, and the quiet period.
#include <chrono>
#include <cstdint>
#include <optional>

#include "shell/app.hpp"
#include "support/guarded.hpp"

namespace solvane {

// Announces `total` items in a desktop notification unless the quiet period
// runs; total 0 does nothing. Any thread.
void notify_pending_reviews(const shell::AppHandle& app, std::uint64_t total);
// Starts (or restarts) a quiet period of `d` from now. Any thread.
void notifier_quiet_for(std::chrono::nanoseconds d);
// Ends the quiet period, also when none runs. Any thread.
void notifier_resume();

// QUIET_UNTIL: the end of the quiet period on the monotonic clock of
// shell::services().now(), created on first use and kept for the process.
using QuietDeadline = std::optional<std::chrono::steady_clock::time_point>;
Guarded<QuietDeadline>& init_quiet_until();

}  // namespace solvane
