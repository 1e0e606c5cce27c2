/*
 * Connects the poller's run loop to the program's own operations and runs it as the supervisor
 * task. default_poller_hooks fills each hook with a lambda that forwards to the matching program
 * function. The wait hook uses wait_for_wake_or_timeout, so a wake request can cut any delay
 * short. poller_supervisor logs on entry and on exit around the loop, which returns only when no
 * HTTP client can be built.
 */
#include "commands/commands.hpp"
#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "main/tray.hpp"
#include "notifier/notifier.hpp"
#include "poller/poller.hpp"
#include "poller/run_loop.hpp"
#include "support/log.hpp"

namespace solvane {

PollerHooks default_poller_hooks() {
  PollerHooks h;
  h.backend_base_url = [] { return backend_base_url(); };
  h.load_device_token = [] { return load_device_token(); };
  h.update_tray_attention = [](const shell::AppHandle& app, std::uint64_t total) {
    return update_tray_attention(app, total);
  };
  h.sign_out_locally = [](const shell::AppHandle& app) { return sign_out_locally(app); };
  h.notify_pending_reviews = [](const shell::AppHandle& app, std::uint64_t total) {
    notify_pending_reviews(app, total);
  };
  h.wait = [](std::chrono::nanoseconds d) { return wait_for_wake_or_timeout(d); };
  return h;
}

// Entry point without hooks; it supplies the default hooks to the two-argument loop.
asio::awaitable<void> run_attention_poller(shell::AppHandle app) {
  co_await run_attention_poller(std::move(app), default_poller_hooks());
}

asio::awaitable<void> poller_supervisor(shell::AppHandle app) {
  log_line("solvane-poller", "supervisor task entered");
  co_await run_attention_poller(std::move(app));
  log_line("solvane-poller", "supervisor task exited");
}

}  // namespace solvane
