#pragma once
// A small HTTP listener bound to the loopback interface. It accepts
// connections on a thread of its own and queues every request whose head has
// arrived, whatever its method, version or header lines; a slow, silent or
// idle client, or hundreds of them, never keeps a later request from being
// received. One request per connection: each answer closes it.
// Destroying the listener closes its port and answers 503 to every request
// not yet answered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/types.hpp"

namespace solvane::shell {

class LoopbackRequest {
 public:
  virtual ~LoopbackRequest() = default;
  // The request target exactly as sent: path and query.
  // A request whose head was longer than the listener reads (see
  // REQUEST_HEAD_CAP in shell/request_head.hpp) has already been answered and its connection closed:
  // its target is the path alone, without the query, and respond() does
  // nothing.
  virtual const std::string& target() const = 0;
  // Answers and consumes the request; a failure to deliver is ignored. The
  // first answer counts; a request dropped unanswered gets a 500.
  virtual void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string body) = 0;
};

class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  virtual std::uint16_t port() const = 0;
  // The next request, nothing when `timeout` passed first, or the listener's
  // error text.
  virtual Expected<std::optional<std::unique_ptr<LoopbackRequest>>> next_request(std::chrono::nanoseconds timeout) = 0;
};

class LoopbackServerFactory {
 public:
  virtual ~LoopbackServerFactory() = default;
  // Binds to an address given as text, e.g. "127.0.0.1:0".
  // Failure: the resolution or bind error text.
  virtual Expected<std::unique_ptr<LoopbackListener>> bind(std::string_view address) = 0;
};

}  // namespace solvane::shell
