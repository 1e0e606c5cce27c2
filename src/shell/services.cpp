#include "shell/services.hpp"

#include <atomic>
#include <stdexcept>

namespace solvane::shell {

namespace {
// Replaced only at start-up (and between unit tests), never while other
// threads use it; the shared_ptr keeps an old set alive for a late reader.
std::atomic<std::shared_ptr<const Services>>& slot() {
  static std::atomic<std::shared_ptr<const Services>> s;
  return s;
}
thread_local std::shared_ptr<const Services> t_last;
}  // namespace

void install_services(Services s) {
  if (!s.now) s.now = [] { return std::chrono::steady_clock::now(); };
  slot().store(std::make_shared<const Services>(std::move(s)));
}

const Services& services() {
  auto current = slot().load();
  if (!current) throw std::logic_error("platform services are not installed");
  t_last = std::move(current);
  return *t_last;
}

}  // namespace solvane::shell
