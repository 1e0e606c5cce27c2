#pragma once
// A blocking HTTP client: TLS, the system's proxy settings and a total time
// limit per request (from connecting until the whole body has been read).
// One client may reuse connections across requests; use it from one thread
// at a time.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shell/types.hpp"

namespace solvane::shell {

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive value is never printed by the client (e.g. Authorization).
  bool sensitive = false;
};

struct HttpResponse {
  long status = 0;
  // The whole body, or the client's text when it could not be read completely
  // (a time-out while reading included). The body of a status outside 2xx is
  // not read: the request ends with the reply's head.
  Expected<std::string> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Failure: no reply head was received (transport failure, time-out, a URL
  // that cannot be used); the client's error text. Only an absolute http or
  // https URL is used; any other fails before anything is sent.
  virtual Expected<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers) = 0;
};

class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual Expected<std::unique_ptr<HttpClient>> make(std::chrono::milliseconds total_timeout) = 0;
};

}  // namespace solvane::shell
