#pragma once
// The poller's run loop and one poll of the attention endpoint. The loop
// reaches the rest of the program through PollerHooks, so that its timeline
// can be driven with injected waits.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/endpoints.hpp"
#include "shell/app.hpp"
#include "shell/http.hpp"

namespace solvane {

inline constexpr std::chrono::seconds POLL_INTERVAL{45};
inline constexpr std::chrono::seconds IDLE_INTERVAL{5};
inline constexpr std::chrono::seconds BACKOFF_STEPS[] = {std::chrono::seconds{30}, std::chrono::seconds{60},
                                                         std::chrono::seconds{120}, std::chrono::seconds{300}};
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{15'000};
inline constexpr std::string_view UNVERSIONED_ATTENTION_KEY = "__unversioned_attention__";
inline constexpr std::string_view ATTENTION_PATH = endpoints::ATTENTION;

struct PollOutcome {
  enum class Kind { Success, Unauthorized, Failed };
  Kind kind = Kind::Failed;
  // Success only.
  std::optional<std::string> attention_version;
  std::uint64_t total = 0;
};

// One GET of the attention endpoint with the token as bearer; writes its own
// lines. A backend base that check_backend_base refuses fails the poll
// without a request. Blocks for up to the client's total time limit.
PollOutcome poll_attention_once(shell::HttpClient& client, std::string_view backend, const std::string& token);

// The back-off after `failures` failed cycles in a row (already counted).
std::chrono::seconds backoff_delay(std::uint32_t failures);

// "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(long status);

// {"key": count, ...} with each key quoted and escaped so that a key can
// neither end the quotes nor break the line.
std::string format_counts(const std::map<std::string, std::uint64_t>& counts);

// What the loop calls outside itself. The defaults are the program's own
// operations (default_poller_hooks); tests replace some of them.
struct PollerHooks {
  std::function<std::string()> backend_base_url;
  // Runs on the blocking pool (the vault may block).
  std::function<std::optional<std::string>()> load_device_token;
  std::function<shell::Status(const shell::AppHandle&, std::uint64_t)> update_tray_attention;
  // Runs on the blocking pool.
  std::function<shell::Status(const shell::AppHandle&)> sign_out_locally;
  std::function<void(const shell::AppHandle&, std::uint64_t)> notify_pending_reviews;
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> wait;
};

PollerHooks default_poller_hooks();

// The run loop: builds the client from shell::services().http, then cycles
// without end. Returns only when the client cannot be built.
asio::awaitable<void> run_attention_poller(shell::AppHandle app, PollerHooks hooks);

}  // namespace solvane
