/*
 * Two checks that a command runs on its calling window before it acts: one admits pages whose URL
 * scheme begins with the shell's local scheme, the other admits pages whose origin equals the
 * backend base URL read at call time. Both read the URL through window_url, which adds context to
 * the error when the window cannot report its URL.
 */
#include "commands/gates.hpp"

#include <algorithm>
#include <string>

#include "main/backend.hpp"
#include "shell/local_assets.hpp"
#include "support/url.hpp"

namespace solvane {

namespace {

shell::Expected<std::string> window_url(shell::Window& window) {
  auto url = window.url();
  if (!url) return shell::fail("could not inspect window url: " + url.error());
  return url;
}

std::string lower_ascii(std::string s) {
  // Only 'A' to 'Z' are shifted by 32, so "HTTPS" becomes "https" while every other byte,
  // non-ASCII included, passes unchanged whatever the locale.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

}  // namespace

shell::Status require_local_surface(shell::Window& window) {
  auto url = window_url(window);
  if (!url) return shell::fail(url.error());
  std::string scheme;
  // When parse_url refuses the text, the scheme falls back to the lowercased text before the first
  // colon; with no colon it stays empty and the page is refused.
  if (auto parsed = parse_url(*url)) {
    scheme = parsed->scheme;
  } else if (auto colon = url->find(':'); colon != std::string::npos) {
    scheme = lower_ascii(url->substr(0, colon));
  }
  // The shell serves every local page, its start page included, under the
  // local scheme, so the scheme alone tells a local page.
  if (scheme.starts_with(shell::LOCAL_SCHEME)) return {};
  return shell::fail("solvane command is only available to the local shell surface");
}

shell::Status require_backend_origin(shell::Window& window) {
  auto url = window_url(window);
  if (!url) return shell::fail(url.error());
  auto parsed = parse_url(*url);
  if (!parsed || !parsed->has_host()) return shell::fail("window origin has no host");
  // The comparison is on exact text, so an origin that differs from the base in any character is
  // refused.
  if (parsed->origin() != backend_base_url()) return shell::fail("solvane command rejected for this origin");
  return {};
}

}  // namespace solvane
