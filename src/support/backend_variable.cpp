#include "support/backend_variable.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "support/codec.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace solvane {

const char* usable_backend_variable() {
  const char* env = std::getenv(BACKEND_VARIABLE);
  return env != nullptr && is_valid_utf8(env) ? env : nullptr;
}

std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url) {
  const char* source = usable_backend_variable() ? BACKEND_VARIABLE : "the built-in origin";
  return fmt::format("{}: \"{}\" (base from {})", parser_error, loggable_text(url), source);
}

std::expected<void, std::string> check_backend_base(std::string_view base) {
  const std::string_view shown = base.substr(0, base.find_first_of("?#"));
  auto url = parse_http_url(base);
  if (!url) return std::unexpected(describe_backend_url_failure(url.error(), shown));
  // The parser already refuses an http(s) URL without a host; this says why
  // the test is here.
  if (!url->has_host()) return std::unexpected(describe_backend_url_failure("backend address has no host", shown));
  if (url->query) return std::unexpected(describe_backend_url_failure("backend address carries a query", shown));
  if (url->fragment) return std::unexpected(describe_backend_url_failure("backend address carries a fragment", shown));
  return {};
}

std::expected<std::string, std::string> backend_url(std::string_view base, std::string_view path) {
  if (auto usable = check_backend_base(base); !usable) return std::unexpected(std::move(usable.error()));
  std::string url(base);
  url += path;
  return url;
}

}  // namespace solvane
