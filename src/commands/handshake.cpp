// The register handshake: the material of a browser round-trip waits in
// AuthState until the backend page claims it, and the page's report of the
// outcome must carry the nonce of the material it claimed.
#include <array>
#include <cstdint>

#include "auth/browser_signin.hpp"
#include "auth/endpoints.hpp"
#include "commands/bodies.hpp"
#include "commands/gates.hpp"
#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "poller/poller.hpp"
#include "support/codec.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view kAuthTag = "solvane-auth";

// A sign-in completes in the backend's own page: its register script acts
// only on the build's two backend origins, and the backend gate admits only
// a page whose origin is the base. On any other base the one-time code
// would be spent and the window left waiting on the register page, so the
// sign-in does not start there.
shell::Status signin_completes_on(std::string_view backend) {
  if (backend == DEFAULT_BACKEND_ORIGIN || backend == DEV_BACKEND_ORIGIN) return {};
  // A base that cannot be used at all says first what is wrong with it.
  if (auto usable = check_backend_base(backend); !usable) return shell::fail(usable.error());
  return shell::fail(fmt::format("sign-in completes only on {} or {}: the base from {} is {}", DEV_BACKEND_ORIGIN,
                                 DEFAULT_BACKEND_ORIGIN, backend_base_source(), shown_backend_address(backend)));
}

}  // namespace

std::string random_token() {
  std::array<std::uint8_t, 24> bytes{};
  secure_random(bytes);
  return base64url_encode(bytes);
}

std::string credential_error_message(std::string_view error) {
  return "credential store failed: " + std::string(error);
}

nlohmann::ordered_json pending_auth_to_json(const PendingAuth& pending) {
  nlohmann::ordered_json j;
  j["code"] = pending.code;
  j["verifier"] = pending.verifier;
  j["device"] = pending.device;
  j["platform"] = pending.platform;
  j["nonce"] = pending.nonce;
  return j;
}

asio::awaitable<shell::Status> solvane_begin_signin(shell::AppHandle app) {
  // One reading of the base serves both the round-trip and the navigation.
  std::string backend = backend_base_url();
  std::string device = device_label();
  std::string platform(SIGNIN_PLATFORM);
  logf(kAuthTag, "begin sign-in backend={} device={} platform={}", shown_backend_address(backend), device, platform);
  if (auto completes = signin_completes_on(backend); !completes)
    co_return shell::fail("could not start sign-in: " + completes.error());

  auto round_trip = [app, backend, device, platform] { return run_browser_signin(app, backend, device, platform); };
  auto outcome = co_await app->runtime().run_long(std::move(round_trip));
  if (!outcome) co_return shell::fail("sign-in task failed: " + outcome.error());
  if (!*outcome) co_return shell::fail(outcome->error());
  auto [verifier, code] = std::move(**outcome);

  AuthState& state = app->state<AuthState>();
  std::string nonce = random_token();
  log_line(kAuthTag, "stashing pending register material");
  {
    auto lock = state.fields.lock();
    if (lock.poisoned()) co_return shell::fail("state poisoned");
    // A newer round-trip replaces whatever an earlier one left, claimed or not.
    lock->pending = PendingAuth{std::move(code), std::move(verifier), device, platform, std::move(nonce)};
    lock->active_nonce.reset();
  }
  auto target = backend_url(backend, endpoints::REGISTER_PAGE);
  if (!target) co_return shell::fail(fmt::format("bad url: {}", target.error()));
  logf(kAuthTag, "navigating webview to backend register origin: {}", shown_backend_address(*target));
  co_return navigate_main(app, *target);
}

shell::Expected<std::optional<PendingAuth>> solvane_take_pending_auth(shell::Window& window, AuthState& state) {
  if (auto gate = require_backend_origin(window); !gate) return shell::fail(gate.error());
  auto lock = state.fields.lock();
  if (lock.poisoned()) return shell::fail("state poisoned");
  std::optional<PendingAuth> taken = std::exchange(lock->pending, std::nullopt);
  if (!taken) {
    log_line(kAuthTag, "backend-origin webview checked auth; none pending");
    return std::optional<PendingAuth>();
  }
  log_line(kAuthTag, "pending auth claimed by backend-origin webview");
  lock->active_nonce = taken->nonce;
  return taken;
}

shell::Status solvane_store_device_token(shell::Window& window, AuthState& state, const std::string& token,
                                         const std::string& nonce) {
  if (auto gate = require_backend_origin(window); !gate) return gate;
  if (is_blank(token)) return shell::fail("empty device token");
  {
    auto lock = state.fields.lock();
    if (lock.poisoned()) return shell::fail("state poisoned");
    if (!lock->active_nonce || *lock->active_nonce != nonce) return shell::fail("registration handshake is not active");
    // Used up before the store: a failed store cannot be retried with it.
    lock->active_nonce.reset();
  }
  log_line(kAuthTag, "storing device token in OS credential vault");
  if (auto stored = store_device_token(token); !stored) return shell::fail(credential_error_message(stored.error()));
  request_poll_wake();
  return {};
}

shell::Status solvane_signin_failed(const shell::AppHandle& app, shell::Window& window, const std::string& nonce,
                                    const std::string& reason) {
  if (auto gate = require_backend_origin(window); !gate) return gate;
  if (auto state = app->try_state<AuthState>()) {
    auto lock = state->fields.lock();
    // With the lock unusable the nonce cannot be tested; the report still
    // brings the user back to the sign-in page.
    if (!lock.poisoned()) {
      if (!lock->active_nonce || *lock->active_nonce != nonce)
        return shell::fail("registration handshake is not active");
      lock->pending.reset();
      lock->active_nonce.reset();
    }
  }
  // The reason comes from a page: shown printable and cut like every other
  // text from outside the program.
  logf("solvane", "sign-in failed: {}", loggable_text(reason));
  return navigate_main(app, "index.html#error=" + percent_encode(reason));
}

}  // namespace solvane
