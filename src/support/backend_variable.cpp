#include "support/backend_variable.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "support/codec.hpp"
#include "support/curl_url.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace solvane {

namespace {

constexpr std::string_view kUserinfoLeftOut = "user information left out";

// `address` up to its query or fragment, split around what any reader of it
// could take for user information (see shown_backend_address).
struct AddressParts {
  std::string_view before;    // the scheme, its ":" and any "/" or "\\" after it
  std::string_view userinfo;  // up to and with the last "@" of the authority; empty when none
  std::string_view after;     // the rest: host, port, path
};

AddressParts split_address(std::string_view address) {
  const std::string_view rest = address.substr(0, address.find_first_of("?#"));
  std::size_t start = scheme_length(rest);
  if (start > 0) ++start;  // the ":"
  while (start < rest.size() && (rest[start] == '/' || rest[start] == '\\')) ++start;
  const std::size_t at = rest.substr(0, rest.find('/', start)).rfind('@');
  if (at == std::string_view::npos || at < start) return {rest.substr(0, start), {}, rest.substr(start)};
  return {rest.substr(0, start), rest.substr(start, at + 1 - start), rest.substr(at + 1)};
}

struct ShownAddress {
  std::string text;  // printable, without user information, query or fragment
  bool userinfo_left_out = false;
};

ShownAddress shown_address(std::string_view address) {
  const AddressParts parts = split_address(address);
  return {loggable_text(std::string(parts.before) + std::string(parts.after)), !parts.userinfo.empty()};
}

// How libcurl's transfers read a URL: its host and explicit port, or nothing
// when libcurl refuses the URL.
struct CurlReading {
  std::string host;
  std::optional<std::string> port;
};
std::optional<CurlReading> curl_reading(const std::string& url) {
  const CurlUrlHandle h = make_curl_url();
  if (!h ||
      curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host = curl_url_part(h.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  return CurlReading{std::move(*host), curl_url_part(h.get(), CURLUPART_PORT)};
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

const char* usable_backend_variable() {
  const char* env = std::getenv(BACKEND_VARIABLE);
  return env != nullptr && is_valid_utf8(env) ? env : nullptr;
}

std::string shown_backend_address(std::string_view address) {
  ShownAddress shown = shown_address(address);
  if (shown.userinfo_left_out) fmt::format_to(std::back_inserter(shown.text), " ({})", kUserinfoLeftOut);
  return std::move(shown.text);
}

std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url,
                                         std::string_view write_instead) {
  const char* source = usable_backend_variable() ? BACKEND_VARIABLE : "the built-in origin";
  const ShownAddress shown = shown_address(url);
  std::string text = fmt::format("{}: \"{}\" (base from {}{})", parser_error, shown.text, source,
                                 shown.userinfo_left_out ? std::string(", ") + std::string(kUserinfoLeftOut) : "");
  if (!write_instead.empty())
    fmt::format_to(std::back_inserter(text), "; write it as {}", loggable_text(write_instead));
  return text;
}

std::expected<void, std::string> check_backend_base(std::string_view base) {
  auto refuse = [base](std::string_view why, std::string_view write_instead = {}) {
    return std::unexpected(describe_backend_url_failure(why, base, write_instead));
  };
  auto url = parse_http_url(base);
  if (!url) return refuse(url.error());
  // The parser already refuses an http(s) URL without a host; this says why
  // the test is here.
  if (!url->has_host()) return refuse("backend address has no host");
  if (!url->username.empty() || !url->password.empty() || !split_address(base).userinfo.empty())
    return refuse("backend address carries user information");
  if (url->query) return refuse("backend address carries a query");
  if (url->fragment) return refuse("backend address carries a fragment");
  const auto curl = curl_reading(url->href);
  if (!curl || curl->host != url->host ||
      curl->port != (url->port ? std::optional(std::to_string(*url->port)) : std::nullopt))
    return refuse("backend address names a host the HTTP client cannot use");
  // Every test above passed on the parser's form, so that form is usable.
  const std::string_view standard = without_trailing_slashes(url->href);
  if (without_trailing_slashes(base) != standard)
    return refuse("backend address is not written in its standard form", standard);
  return {};
}

std::expected<std::string, std::string> backend_url(std::string_view base, std::string_view path) {
  if (auto usable = check_backend_base(base); !usable) return std::unexpected(std::move(usable.error()));
  // The base is written as the parser writes it, and so are the backend's
  // paths: joined, they are the parser's text of the URL.
  std::string url(base);
  url += path;
  return url;
}

}  // namespace solvane
