#pragma once
// The attention poller task and its wake signal.
#include <asio/awaitable.hpp>
#include <chrono>

#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace solvane {

// The body of the poller task spawned at start-up.
asio::awaitable<void> poller_supervisor(shell::AppHandle app);

// The run loop of the poller task; returns only when no HTTP client can be
// built.
asio::awaitable<void> run_attention_poller(shell::AppHandle app);

// POLL_WAKE: the process-wide wake signal of the poller, created on first use
// (from any thread) and kept until the process ends.
shell::Notify& init_poll_wake();

// Logs "[solvane-poller] wake requested" and wakes the poller. Any thread.
void request_poll_wake();

// Ends after `d`, or at once when woken (a remembered wake included); a woken
// wait logs "[solvane-poller] wake received". One waiter at a time.
asio::awaitable<void> wait_for_wake_or_timeout(std::chrono::nanoseconds d);

}  // namespace solvane
