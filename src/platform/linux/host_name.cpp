#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "platform/linux/desktop.hpp"

namespace solvane::platform {

std::optional<std::string> short_host_name(std::string_view full) {
  auto host = full.substr(0, full.find('.'));
  if (host.empty()) return std::nullopt;
  // The name goes into texts and JSON replies; bytes that are not UTF-8
  // make it as unreadable as no name at all.
  if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> read_host_name() {
  // Read afresh every time: g_get_host_name() would cache the first answer
  // for the life of the process.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  buf[HOST_NAME_MAX] = '\0';
  // A container or namespace can have an empty host name: that is as good as
  // unreadable for the device label.
  return short_host_name(buf);
}

}  // namespace solvane::platform
