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

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the authority of `text` starts: after the scheme, its ":" and any
// "/" or "\" that follow; the start of the text when it has no scheme.
std::size_t authority_start(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && is_alpha(text[0])) {
    std::size_t j = 1;
    while (j < text.size() && (is_alpha(text[j]) || (text[j] >= '0' && text[j] <= '9') || text[j] == '+' ||
                               text[j] == '-' || text[j] == '.'))
      ++j;
    if (j < text.size() && text[j] == ':') i = j + 1;
  }
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  return i;
}

struct ShownAddress {
  std::string text;  // printable, without user information, query or fragment
  bool userinfo_left_out = false;
};

ShownAddress shown_address(std::string_view address) {
  std::string_view rest = address.substr(0, address.find_first_of("?#"));
  std::string kept(rest);
  bool left_out = false;
  const std::size_t start = authority_start(rest);
  const std::size_t end = rest.find('/', start);
  const std::size_t at = rest.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    kept = std::string(rest.substr(0, start)) + std::string(rest.substr(at + 1));
    left_out = true;
  }
  return {loggable_text(kept), left_out};
}

// How libcurl's transfers read a URL: its host and explicit port, or nothing
// when libcurl refuses the URL.
struct CurlReading {
  std::string host;
  std::optional<std::string> port;
};
std::optional<CurlReading> curl_reading(const std::string& url) {
  const CurlUrlHandle h = make_curl_url();
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK)
    return std::nullopt;
  auto host = curl_url_part(h.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  return CurlReading{std::move(*host), curl_url_part(h.get(), CURLUPART_PORT)};
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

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
  if (!write_instead.empty()) fmt::format_to(std::back_inserter(text), "; write it as {}", loggable_text(write_instead));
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
  if (!url->username.empty() || !url->password.empty() || shown_address(base).userinfo_left_out)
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
  std::string text(base);
  text += path;
  auto url = parse_http_url(text);
  if (!url) return std::unexpected(describe_backend_url_failure(url.error(), text));
  return std::move(url->href);
}

}  // namespace solvane
