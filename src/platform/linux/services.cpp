// The process-wide services of the Linux platform.
#include "platform/linux/services.hpp"

#include "platform/linux/desktop.hpp"

namespace solvane::platform {

// host_name, now and make_app_builder are stored as lambdas, so each call reads the host name, the
// monotonic clock or a new builder afresh.
shell::Services make_linux_services() {
  shell::Services s;
  s.vault = make_secret_service_vault();
  s.http = make_curl_http_factory();
  s.loopback = make_loopback_factory();
  s.host_name = [] { return read_host_name(); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.make_app_builder = [] { return make_gtk_app_builder(); };
  return s;
}

}  // namespace solvane::platform
