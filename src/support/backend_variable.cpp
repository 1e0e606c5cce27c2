#include "support/backend_variable.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/codec.hpp"
#include "support/curl_url.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace solvane {

namespace {

constexpr std::string_view kUserinfoLeftOut = "user information left out";

// Where, in a backend address, lies what any reader of it could take for user
// information, and where its query or fragment begins (see
// shown_backend_address). Positions are in the address as written.
struct AddressParts {
  std::size_t userinfo_from = std::string_view::npos;  // npos when there is none
  std::size_t userinfo_to = 0;                         // just after its last "@"
  std::size_t end = 0;                                 // where the query or fragment begins
  bool has_userinfo() const { return userinfo_from != std::string_view::npos; }
};

AddressParts split_address(std::string_view address) {
  // Found on the text as the URL parser reads it, with for each byte its
  // place in the address.
  const std::vector<std::size_t> place = parser_kept_bytes(address);
  std::string text;
  text.reserve(place.size());
  for (const std::size_t i : place) text += address[i];
  const std::string_view rest = std::string_view(text).substr(0, text.find_first_of("?#"));

  AddressParts parts;
  parts.end = rest.size() < text.size() ? place[rest.size()] : address.size();
  std::size_t from = std::string_view::npos, to = 0;  // in `text`
  // An authority from `start` to the first "/" (a "\" does not end it, since
  // libcurl and browsers' address bars read it apart): up to and with its
  // last "@" is user information.
  auto authority_at = [&](std::size_t start) {
    const std::size_t at = rest.substr(0, rest.find('/', start)).rfind('@');
    if (at == std::string_view::npos || at < start) return;
    from = std::min(from, start);
    to = std::max(to, at + 1);
  };
  // Read with a scheme: its ":" and the slashes or backslashes after it,
  // whatever stands before it.
  if (const std::size_t slash = rest.find_first_of("/\\");
      slash != std::string_view::npos && slash > 0 && rest[slash - 1] == ':')
    authority_at(std::min(rest.find_first_not_of("/\\", slash), rest.size()));
  // Read without one, as libcurl guesses a scheme for "alice:secret@h.test"
  // and an address bar takes it.
  authority_at(0);
  if (from != std::string_view::npos) {
    // What the parser dropped in front belongs to the user information too.
    parts.userinfo_from = from == 0 ? 0 : place[from];
    parts.userinfo_to = place[to - 1] + 1;
  }
  return parts;
}

struct ShownAddress {
  std::string text;  // printable, without user information, query or fragment
  bool userinfo_left_out = false;
};

ShownAddress shown_address(std::string_view address) {
  const AddressParts parts = split_address(address);
  if (!parts.has_userinfo()) return {loggable_text(address.substr(0, parts.end)), false};
  std::string kept(address.substr(0, parts.userinfo_from));
  kept += address.substr(parts.userinfo_to, parts.end - parts.userinfo_to);
  return {loggable_text(kept), true};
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

const char* backend_base_source() { return usable_backend_variable() ? BACKEND_VARIABLE : "the built-in origin"; }

std::string shown_backend_address(std::string_view address) {
  ShownAddress shown = shown_address(address);
  if (shown.userinfo_left_out) fmt::format_to(std::back_inserter(shown.text), " ({})", kUserinfoLeftOut);
  return std::move(shown.text);
}

std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url, std::string_view advice) {
  const char* source = backend_base_source();
  const ShownAddress shown = shown_address(url);
  std::string text = fmt::format("{}: \"{}\" (base from {}{})", parser_error, shown.text, source,
                                 shown.userinfo_left_out ? std::string(", ") + std::string(kUserinfoLeftOut) : "");
  if (!advice.empty()) fmt::format_to(std::back_inserter(text), "; {}", loggable_text(advice));
  return text;
}

namespace {

// "http" or "https" in any letter case.
bool is_web_scheme(std::string_view scheme) {
  std::string name(scheme);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name == "http" || name == "https";
}

struct Refusal {
  std::string why;
  std::string advice;  // what to write instead; empty when there is nothing to offer
};

std::optional<Refusal> refusal_of(std::string_view base) {
  auto url = parse_http_url(base);
  if (!url) {
    // "127.0.0.1:5000" or "localhost:5000": an address written without its
    // scheme, which the parser reads as a relative URL or as a scheme of its
    // own. Where the address with "http://" in front is usable, say so.
    Refusal r{url.error(), {}};
    const std::size_t scheme = scheme_length(base);
    const std::string_view after = scheme > 0 ? base.substr(scheme + 1) : base;
    const bool scheme_written =
        scheme > 0 && (is_web_scheme(base.substr(0, scheme)) || after.starts_with('/') || after.starts_with('\\'));
    if (!scheme_written) {
      if (auto with_scheme = parse_http_url("http://" + std::string(base))) {
        const std::string standard(without_trailing_slashes(with_scheme->href));
        if (!refusal_of(standard)) r.advice = "write it with its scheme, as " + standard;
      }
    }
    return r;
  }
  // The parser already refuses an http(s) URL without a host; this says why
  // the test is here.
  if (!url->has_host()) return Refusal{"backend address has no host", {}};
  if (!url->username.empty() || !url->password.empty() || split_address(base).has_userinfo())
    return Refusal{"backend address carries user information", {}};
  if (url->query) return Refusal{"backend address carries a query", {}};
  if (url->fragment) return Refusal{"backend address carries a fragment", {}};
  const auto curl = curl_reading(url->href);
  if (!curl || curl->host != url->host ||
      curl->port != (url->port ? std::optional(std::to_string(*url->port)) : std::nullopt))
    return Refusal{"backend address names a host the HTTP client cannot use", {}};
  // Every test above passed on the parser's form, so that form is usable.
  const std::string_view standard = without_trailing_slashes(url->href);
  if (without_trailing_slashes(base) != standard)
    return Refusal{"backend address is not written in its standard form", "write it as " + std::string(standard)};
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> check_backend_base(std::string_view base) {
  if (auto refused = refusal_of(base))
    return std::unexpected(describe_backend_url_failure(refused->why, base, refused->advice));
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
