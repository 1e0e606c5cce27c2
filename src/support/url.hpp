#pragma once
// Absolute URLs, parsed once through libcurl's URL API with the
// normalisations that the program's origin comparisons rely on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  // Lower case; an IPv6 address in square brackets; empty when the URL has
  // no host ("about:blank").
  std::string host;
  // Absent when the URL names none or names its scheme's default port.
  std::optional<std::uint16_t> port;
  std::string path;
  // Without the "?" and "#"; present (maybe empty) when the URL carries them.
  std::optional<std::string> query, fragment;
  // The whole URL written back from the parts above.
  std::string href;

  // scheme "://" host [":" port]: no user information, path or trailing "/".
  std::string origin() const;
  bool has_host() const { return !host.empty(); }
};

// Parses an absolute URL. Fails with a description: "relative URL without a
// base" for a text without a scheme, "invalid URL: empty host" for a scheme
// that needs a host and has none ("http://"), "invalid URL: ..." otherwise.
// Any thread.
std::expected<Url, std::string> parse_url(std::string_view text);

// parse_url, for a URL that must be a web address: a URL of another scheme
// fails with 'scheme "ftp" is neither http nor https'. Any thread.
std::expected<Url, std::string> parse_http_url(std::string_view text);

// Where, in `text`, stand the bytes that parse_url reads: leading and
// trailing C0 controls and blanks go, and so does every tab and line break
// inside. A URL copied from a document or an environment variable often
// carries them, and browsers ignore them the same way. Any thread.
std::vector<std::size_t> parser_kept_bytes(std::string_view text);

// Length of the scheme at the front of `s` (letter, then letters, digits,
// "+", "-", "."), followed by ":"; 0 when there is none.
std::size_t scheme_length(std::string_view s);

// Turns every backslash before the first "?" or "#" into "/": how a URL of
// a special scheme such as http or https reads it.
void backslashes_as_slashes(std::string& text);

}  // namespace solvane
