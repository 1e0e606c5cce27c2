#include "auth/browser_signin.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "auth/endpoints.hpp"
#include "shell/services.hpp"
#include "support/backend_variable.hpp"
#include "support/codec.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kTag = "solvane-auth";

// The listener is polled in short slices so that the deadline follows the
// injected clock rather than one long wait on the real one.
constexpr std::chrono::milliseconds kWaitSlice{200};

std::string make_verifier() {
  std::array<std::uint8_t, 32> bytes{};
  secure_random(bytes);
  return base64url_encode(bytes);
}

std::string s256_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

void answer_not_found(shell::LoopbackRequest& req) { req.respond(404, {}, std::string()); }

// Any local process can send requests to the listener while a sign-in waits,
// with whatever bytes it likes: a line per request is kept short and
// printable (loggable_text) and, within one sign-in, few, so that a flood can
// neither fill the log nor reach the terminal that shows it.
constexpr int kLoggedRequestsMax = 100;

// The authorize page's URL on the base, before anything is bound: a base that
// cannot carry the backend's paths ends the sign-in at once, rather than
// after a wait for a callback that cannot come, and the challenge and the
// loopback redirect never go to a host the base did not name.
shell::Expected<std::string> authorize_endpoint(std::string_view backend_base) {
  auto url = backend_url(without_trailing_slashes(backend_base), endpoints::AUTHORIZE);
  if (!url) return shell::fail(url.error());
  return std::move(*url);
}

shell::Expected<LoopbackSignin> bind_and_build(std::string endpoint, std::string_view device,
                                               std::string_view platform) {
  std::string verifier = make_verifier();
  std::string challenge = s256_challenge(verifier);

  auto bound = shell::services().loopback->bind("127.0.0.1:0");
  if (!bound) return shell::fail(bound.error());
  std::string redirect = "http://127.0.0.1:" + std::to_string((*bound)->port()) + std::string(LOOPBACK_CALLBACK_PATH);

  std::string url = std::move(endpoint);
  url += "?challenge=" + percent_encode(challenge);
  url += "&redirect=" + percent_encode(redirect);
  url += "&device=" + percent_encode(device);
  url += "&platform=" + percent_encode(platform);

  logf(kTag, "loopback listening on {}", redirect);
  return LoopbackSignin{std::move(url), std::move(verifier), std::move(*bound)};
}

}  // namespace

const std::string_view SIGNED_IN_PAGE =
    "<!doctype html><meta charset=utf-8><title>MORVEK Solvane</title>"
    "<body style=\"font-family:system-ui;max-width:32rem;margin:4rem auto;text-align:center\">"
    "<h2>You're signed in.</h2><p>You can close this tab and return to MORVEK Solvane.</p></body>";

shell::Expected<LoopbackSignin> prepare_loopback_signin(std::string_view backend_base, std::string_view device,
                                                        std::string_view platform) {
  auto endpoint = authorize_endpoint(backend_base);
  if (!endpoint) return shell::fail(endpoint.error());
  return bind_and_build(std::move(*endpoint), device, platform);
}

std::optional<std::string> callback_code(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != LOOPBACK_CALLBACK_PATH) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  constexpr std::string_view kKey = "code=";
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(kKey)) {
      std::string value = percent_decode_lenient(piece.substr(kKey.size()));
      // The first code piece decides: one that is not text ends the request.
      if (!is_valid_utf8(value)) return std::nullopt;
      if (!value.empty()) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

shell::Expected<std::string> await_loopback_code(LoopbackSignin signin) {
  const auto& services = shell::services();
  const auto deadline = services.now() + SIGNIN_TIMEOUT;
  int logged = 0;  // request lines written so far
  for (;;) {
    auto now = services.now();
    if (now >= deadline) return shell::fail("sign-in timed out");
    auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice);
    auto next = signin.listener->next_request(slice);
    if (!next) return shell::fail(next.error());
    if (!*next) continue;
    auto& req = **next;

    const std::string& target = req->target();
    // The query carries the one-time code: only the path is ever logged.
    if (logged < kLoggedRequestsMax) {
      logf(kTag, "loopback request: {}", loggable_text(std::string_view(target).substr(0, target.find('?'))));
      ++logged;
    } else if (logged == kLoggedRequestsMax) {
      log_line(kTag, "further loopback requests are not logged");
      ++logged;  // and stops here
    }
    auto code = callback_code(target);
    if (!code) {
      answer_not_found(*req);
      continue;
    }
    req->respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(SIGNED_IN_PAGE));
    log_line(kTag, "received authorization code");
    req.reset();
    signin.listener.reset();
    return std::move(*code);
  }
}

shell::Expected<std::pair<std::string, std::string>> run_browser_signin(shell::AppHandle app, std::string backend_base,
                                                                        std::string device, std::string platform) {
  auto prepared = prepare_loopback_signin(backend_base, device, platform);
  if (!prepared) return shell::fail("could not start sign-in: " + prepared.error());
  log_line(kTag, "opening browser for consent");
  if (shell::Status opened = app->opener().open_url(prepared->authorize_url); !opened) {
    prepared->listener.reset();
    return shell::fail("could not open browser: " + opened.error());
  }
  std::string verifier = prepared->verifier;
  auto code = await_loopback_code(std::move(*prepared));
  if (!code) return shell::fail("sign-in failed: " + code.error());
  log_line(kTag, "browser round-trip complete");
  return std::pair{std::move(verifier), std::move(*code)};
}

}  // namespace solvane
