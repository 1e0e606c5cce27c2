#include "poller/run_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "poller/attention.hpp"
#include "shell/services.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kTag = "solvane-poller";

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

PollOutcome failed() { return PollOutcome{}; }

}  // namespace

std::string status_text(long status) {
  const auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

std::chrono::seconds backoff_delay(std::uint32_t failures) {
  // A count that wrapped to 0 waits like a first failure.
  const std::uint32_t index = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, std::size(BACKOFF_STEPS) - 1);
  return BACKOFF_STEPS[index];
}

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

PollOutcome poll_attention_once(shell::HttpClient& client, std::string_view backend, const std::string& token) {
  std::string url(backend);
  url += ATTENTION_PATH;
  auto reply = client.get(url, {shell::HttpHeader{"Authorization", "Bearer " + token, /*sensitive=*/true}});
  if (!reply) {
    logf(kTag, "request failed: {}", reply.error());
    return failed();
  }
  if (reply->status < 200 || reply->status > 299) {
    logf(kTag, "attention poll returned {}", status_text(reply->status));
    if (reply->status == 401) return PollOutcome{PollOutcome::Kind::Unauthorized, std::nullopt, 0};
    return failed();
  }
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
  std::uint64_t total = 0;
  for (const auto& [key, count] : parsed->counts) total += count;  // wraps modulo 2^64
  logf(kTag, "attention total={} counts={}", total, format_counts(parsed->counts));
  return PollOutcome{PollOutcome::Kind::Success, std::move(parsed->attention_version), total};
}

asio::awaitable<void> run_attention_poller(shell::AppHandle app, PollerHooks hooks) {
  log_line(kTag, "run loop starting");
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
  logf(kTag, "backend={}", backend);

  std::uint32_t failures = 0;
  std::optional<std::string> last_version;
  bool idle_logged = false;
  shell::Runtime& runtime = app->runtime();

  for (;;) {
    std::chrono::nanoseconds delay{};
    {
      auto loaded = co_await runtime.run_blocking(hooks.load_device_token);
      std::optional<std::string> token = loaded ? std::move(*loaded) : std::nullopt;

      if (!token) {
        failures = 0;
        last_version.reset();
        if (!idle_logged) {
          log_line(kTag, "idle: no device token");
          idle_logged = true;
        }
        if (auto cleared = hooks.update_tray_attention(app, 0); !cleared) {
          logf(kTag, "failed to clear tray while idle: {}", cleared.error());
        }
        delay = IDLE_INTERVAL;
      } else {
        if (idle_logged) {
          log_line(kTag, "device token observed; polling attention");
          idle_logged = false;
        }
        auto polled = co_await runtime.run_blocking(
            [&client, &backend, &token] { return poll_attention_once(*client, backend, *token); });
        token.reset();
        if (!polled) {
          logf(kTag, "request failed: {}", polled.error());
          polled = failed();
        }
        const PollOutcome& outcome = *polled;

        switch (outcome.kind) {
          case PollOutcome::Kind::Unauthorized: {
            log_line(kTag, "device token rejected (401); signing out locally");
            auto signed_out = co_await runtime.run_blocking([&] { return hooks.sign_out_locally(app); });
            if (!signed_out) {
              logf(kTag, "local sign-out failed: {}", signed_out.error());
            } else if (!*signed_out) {
              logf(kTag, "local sign-out failed: {}", signed_out->error());
            }
            failures = 0;
            last_version.reset();
            delay = IDLE_INTERVAL;
            break;
          }
          case PollOutcome::Kind::Failed: {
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
            if (outcome.total == 0) {
              last_version.reset();
            } else {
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
    co_await hooks.wait(delay);
  }
}

}  // namespace solvane
