#pragma once
// The process-wide platform services that the program's operations reach
// without an application handle (their signatures take none): the credential
// vault, the host name, the clock, the HTTP client, the loopback listener and
// the application builder. The program's entry point installs the platform's
// set once, before anything else runs; unit tests install fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/http.hpp"
#include "shell/loopback.hpp"
#include "shell/vault.hpp"

namespace solvane::shell {

struct Services {
  std::shared_ptr<CredentialVault> vault;
  std::shared_ptr<HttpClientFactory> http;
  std::shared_ptr<LoopbackServerFactory> loopback;
  // The computer's host name without its domain; nothing when unreadable.
  std::function<std::optional<std::string>()> host_name;
  // The monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // A new application builder with the shell's defaults.
  std::function<std::unique_ptr<AppBuilder>()> make_app_builder;
};

// Installs `s` for the whole process; a missing clock becomes the steady clock.
void install_services(Services s);
// The installed services. Throws std::logic_error when none were installed.
const Services& services();

}  // namespace solvane::shell
