#pragma once
// Desktop notifications of pending reviews, and the quiet period.
#include <chrono>
#include <cstdint>

#include "shell/app.hpp"

namespace solvane {

void notify_pending_reviews(const shell::AppHandle& app, std::uint64_t total);
void notifier_quiet_for(std::chrono::nanoseconds d);
void notifier_resume();

}  // namespace solvane
