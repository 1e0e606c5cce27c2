#pragma once
// The attention poller task and its wake signal.
#include <asio/awaitable.hpp>
#include <chrono>

#include "shell/app.hpp"

namespace solvane {

// The body of the poller task spawned at start-up.
asio::awaitable<void> poller_supervisor(shell::AppHandle app);

// Logs "[solvane-poller] wake requested" and wakes the poller. Any thread.
void request_poll_wake();

// Ends after `d`, or at once when woken (a remembered wake included).
asio::awaitable<void> wait_for_wake_or_timeout(std::chrono::nanoseconds d);

}  // namespace solvane
