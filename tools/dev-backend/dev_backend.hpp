#pragma once
// The development backend: an in-memory stand-in for the Solvane backend that
// serves every path the program reaches, plus an admin path for demos and
// tests. Secrets (codes, verifiers, device tokens, session cookies) are never
// logged and never listed by the admin path.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace solvane::devbackend {

class DevBackend {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    // 0 lets the system pick a free port.
    std::uint16_t port = 5000;
    // How long a consent page and an issued one-time code stay redeemable.
    std::chrono::seconds code_lifetime{600};
    // How long a client may take to send one whole request, from its first
    // byte; a slower one is disconnected.
    std::chrono::milliseconds request_time_limit{10'000};
    // Called from the server's thread when serving ends without stop().
    std::function<void()> on_unexpected_stop;
  };

  explicit DevBackend(Options options);
  ~DevBackend();
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // Binds and starts serving on a thread of its own; gives the bound port or
  // a text saying why it cannot listen. Any thread.
  std::expected<std::uint16_t, std::string> start();

  // Ends stalled replies at once, stops accepting and returns once every
  // request handler has returned. Idempotent; any thread but a handler's.
  void stop();

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace solvane::devbackend
