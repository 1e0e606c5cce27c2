/*
 * Performs one authenticated GET of the attention endpoint and runs the endless poll cycle around
 * it. Each cycle loads the device token on the blocking pool. With no token it clears the tray and
 * waits the idle interval; otherwise poll_attention_once maps the reply to a PollOutcome of
 * Success, Unauthorized or Failed. Across cycles the loop keeps a failure count that picks the
 * back-off and the last attention version seen, so a notification fires only when that version key
 * changes while the total is nonzero. Every wait goes through hooks.wait.
 */
#include "poller/run_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "poller/attention.hpp"
#include "shell/services.hpp"
#include "support/backend_variable.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kTag = "solvane-poller";

// Pairs a status code with its phrase for the linear lookup in reason_phrase.
struct Reason {
  long status;
  std::string_view phrase;
};

// The registered reason phrases.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A status missing from the table, such as 599, gives an empty view, which status_text turns into
// the "<unknown status code>" form.
std::string_view reason_phrase(long status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return {};
}

// A default PollOutcome is Kind::Failed with no version and a total of 0, so every failure path
// returns the same value.
PollOutcome failed() { return PollOutcome{}; }

}  // namespace

std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

// For example, failures 1 gives index 0 (30s), failures 3 gives index 2 (120s), and failures 9
// gives min(8, 3) = 3 (300s, the last step).
std::chrono::seconds backoff_delay(std::uint32_t failures) {
  // A count that wrapped to 0 waits like a first failure.
  const std::uint32_t index = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, std::size(BACKOFF_STEPS) - 1);
  return BACKOFF_STEPS[index];
}

// Keys come out in the map's sorted order and counts in decimal; an empty map gives "{}". Bytes
// 0x80 and above are copied unchanged, so multi-byte UTF-8 keys stay readable.
std::string format_counts(const std::map<std::string, std::uint64_t>& counts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, count] : counts) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    for (const char ch : key) {
      const auto byte = static_cast<unsigned char>(ch);
      switch (ch) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04x}", byte);
          } else {
            out += ch;
          }
      }
    }
    out += "\": ";
    out += std::to_string(count);
  }
  out += '}';
  return out;
}

// Each failure path logs its own line and returns failed(). Only a 401 yields Unauthorized, and
// only a 2xx reply whose body can be read and parsed yields Success.
PollOutcome poll_attention_once(shell::HttpClient& client, std::string_view backend, const std::string& token) {
  // A base that cannot carry the path is refused before any request, so the
  // token goes to no host the base did not name.
  auto url = backend_url(backend, ATTENTION_PATH);
  if (!url) {
    logf(kTag, "request failed: {}", url.error());
    return failed();
  }
  // The bearer header is marked sensitive, and no line in this function logs the token.
  auto reply = client.get(*url, {shell::HttpHeader{"Authorization", "Bearer " + token, /*sensitive=*/true}});
  if (!reply) {
    logf(kTag, "request failed: {}", reply.error());
    return failed();
  }
  // Any status outside 200..299, redirects included, is a failure; 401 is the only one handled
  // differently.
  if (reply->status < 200 || reply->status > 299) {
    logf(kTag, "attention poll returned {}", status_text(reply->status));
    if (reply->status == 401) return PollOutcome{PollOutcome::Kind::Unauthorized, std::nullopt, 0};
    return failed();
  }
  // The body is its own Expected, so a 2xx whose body could not be read fails here, before any
  // parsing.
  if (!reply->body) {
    logf(kTag, "malformed attention response: {}", reply->body.error());
    return failed();
  }
  auto parsed = parse_attention_response(*reply->body);
  if (!parsed) {
    // The reader's own reason may quote the body; it stays here.
    log_line(kTag, "malformed attention response: error decoding response body");
    return failed();
  }
  // Because the sum wraps, counts of 2^64-1 and 2 give a total of 1.
  std::uint64_t total = 0;
  for (const auto& [key, count] : parsed->counts) total += count;  // wraps modulo 2^64
  logf(kTag, "attention total={} counts={}", total, format_counts(parsed->counts));
  return PollOutcome{PollOutcome::Kind::Success, std::move(parsed->attention_version), total};
}

// The client is built once and the backend base is read once, before the first cycle. A later
// change to either value is not seen by a running loop.
asio::awaitable<void> run_attention_poller(shell::AppHandle app, PollerHooks hooks) {
  log_line(kTag, "run loop starting");
  // A missing HTTP facility takes the same path as a failed make: the loop logs the error and
  // returns without polling.
  auto made =
      shell::services().http
          ? shell::services().http->make(REQUEST_TIMEOUT)
          : shell::Expected<std::unique_ptr<shell::HttpClient>>(shell::fail("no HTTP client facility installed"));
  if (!made) {
    logf(kTag, "could not build HTTP client: {}", made.error());
    co_return;
  }
  const std::unique_ptr<shell::HttpClient> client = std::move(*made);
  const std::string backend = hooks.backend_base_url();
  logf(kTag, "backend={}", shown_backend_address(backend));

  std::uint32_t failures = 0;
  std::optional<std::string> last_version;
  // Limits the idle and resume lines to one each per change between having no token and having
  // one.
  bool idle_logged = false;
  shell::Runtime& runtime = app->runtime();

  for (;;) {
    std::chrono::nanoseconds delay{};
    {
      // If the blocking call itself fails, the cycle is treated as having no token.
      auto loaded = co_await runtime.run_blocking(hooks.load_device_token);
      std::optional<std::string> token = loaded ? std::move(*loaded) : std::nullopt;

      // Resetting the failure count and the version here means that, after a new sign-in, the
      // first nonzero total notifies again.
      if (!token) {
        failures = 0;
        last_version.reset();
        if (!idle_logged) {
          log_line(kTag, "idle: no device token");
          idle_logged = true;
        }
        // The tray is cleared on every idle cycle, not only on the first one.
        if (auto cleared = hooks.update_tray_attention(app, 0); !cleared) {
          logf(kTag, "failed to clear tray while idle: {}", cleared.error());
        }
        delay = IDLE_INTERVAL;
      } else {
        if (idle_logged) {
          log_line(kTag, "device token observed; polling attention");
          idle_logged = false;
        }
        // The lambda borrows client, backend and token by reference; they live in the coroutine
        // frame until the awaited call returns. The token is reset right after the poll, so it is
        // not held during the wait.
        auto polled = co_await runtime.run_blocking(
            [&client, &backend, &token] { return poll_attention_once(*client, backend, *token); });
        token.reset();
        // If the blocking call fails, the cycle counts as a failed poll and enters back-off.
        if (!polled) {
          logf(kTag, "request failed: {}", polled.error());
          polled = failed();
        }
        const PollOutcome& outcome = *polled;

        switch (outcome.kind) {
          case PollOutcome::Kind::Unauthorized: {
            log_line(kTag, "device token rejected (401); signing out locally");
            // Two layers are checked: the first is the run_blocking Expected, the second is the
            // Status that sign_out_locally returns.
            auto signed_out = co_await runtime.run_blocking([&] { return hooks.sign_out_locally(app); });
            if (!signed_out) {
              logf(kTag, "local sign-out failed: {}", signed_out.error());
            } else if (!*signed_out) {
              logf(kTag, "local sign-out failed: {}", signed_out->error());
            }
            // After a sign-out the next cycle normally finds no token and goes idle, so back-off
            // and the version start fresh.
            failures = 0;
            last_version.reset();
            delay = IDLE_INTERVAL;
            break;
          }
          case PollOutcome::Kind::Failed: {
            // For example, the third failure in a row waits 120s.
            failures += 1;  // wraps to 0 after 2^32-1
            const auto backoff = backoff_delay(failures);
            logf(kTag, "backing off {}s after {} failure(s)", backoff.count(), failures);
            delay = backoff;
            break;
          }
          case PollOutcome::Kind::Success: {
            failures = 0;
            if (auto updated = hooks.update_tray_attention(app, outcome.total); !updated) {
              logf(kTag, "failed to update tray: {}", updated.error());
            }
            // Forgetting the version at zero means the same version returning later with a nonzero
            // total notifies again.
            if (outcome.total == 0) {
              last_version.reset();
            } else {
              // Replies without a version share one fixed key, so two unversioned nonzero replies
              // in a row notify only once.
              std::string key = outcome.attention_version.value_or(std::string(UNVERSIONED_ATTENTION_KEY));
              if (last_version != key) hooks.notify_pending_reviews(app, outcome.total);
              // Seen, whether the notifier showed it, stayed quiet or failed.
              last_version = std::move(key);
            }
            delay = POLL_INTERVAL;
            break;
          }
        }
      }
    }
    // The delay is IDLE_INTERVAL, a back-off step or POLL_INTERVAL. With the default hook, a wake
    // request can end it early.
    co_await hooks.wait(delay);
  }
}

}  // namespace solvane
