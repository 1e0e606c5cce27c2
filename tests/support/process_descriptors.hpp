#pragma once
// What the HTTP client and WebKit's processes are tested against: the
// descriptors a process holds, and an environment without proxies, so that
// requests go straight to a test's loopback server.
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace solvane::testing {

// The descriptors of process `pid` (this process by default), each with what
// it refers to; empty once the process has ended.
inline std::map<int, std::string> process_descriptors(pid_t pid = ::getpid()) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) found.emplace(std::stoi(entry.path().filename()), target.string());
  }
  return found;
}

// Unsets every proxy variable libcurl reads, for the rest of the process.
inline void without_proxies() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
}

}  // namespace solvane::testing
