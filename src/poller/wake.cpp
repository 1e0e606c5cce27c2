#include "poller/poller.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {
constexpr std::string_view kTag = "solvane-poller";
}

shell::Notify& init_poll_wake() {
  // Never destroyed: a raise from a thread still running during process exit
  // must not meet a dead signal.
  static auto* wake = new shell::Notify();
  return *wake;
}

void request_poll_wake() {
  log_line(kTag, "wake requested");
  init_poll_wake().raise();
}

asio::awaitable<void> wait_for_wake_or_timeout(std::chrono::nanoseconds d) {
  const bool woken = co_await init_poll_wake().wait_for(d);
  if (woken) log_line(kTag, "wake received");
}

}  // namespace solvane
