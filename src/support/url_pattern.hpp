#pragma once
// URL patterns after the WHATWG URL Pattern standard: a pattern is made of
// eight component patterns (protocol ... hash), each built from fixed text,
// named groups (":name"), regular-expression groups ("(\d+)"), wildcards
// ("*"), "{...}" groups and the modifiers "?", "*", "+". A page URL matches
// when every component of the parsed URL matches its component pattern.
//
// The page URL is split with libcurl's URL parser (opaque-path URLs such as
// "data:..." by hand, as libcurl does not take them), then canonicalised with
// the standard's percent-encode sets. Component regular expressions keep
// their ECMAScript ("u" flag) meaning but run on RE2 (support/ecma_regexp.hpp),
// so matching is linear in the page URL and never recurses on it; a
// regular-expression group that needs backtracking (lookaround, a
// backreference) makes the pattern fail to parse. Host names are taken as
// ASCII: a pattern whose host name holds other characters fails to parse.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane {

enum class UrlComponent : std::uint8_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
inline constexpr std::array<std::string_view, 8> URL_COMPONENT_NAMES = {"protocol", "username", "password", "hostname",
                                                                        "port",     "pathname", "search",   "hash"};

// The components of a pattern as texts, before compilation; an absent
// component was not given.
struct UrlPatternInit {
  std::array<std::optional<std::string>, 8> components;
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](UrlComponent c) { return components[static_cast<std::size_t>(c)]; }
  const std::optional<std::string>& operator[](UrlComponent c) const { return components[static_cast<std::size_t>(c)]; }
};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and the text it captured, in pattern order; nothing when an
  // optional group took no part in the match.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::array<UrlPatternComponentResult, 8> components;
  const UrlPatternComponentResult& operator[](UrlComponent c) const { return components[static_cast<std::size_t>(c)]; }
};

class UrlPattern {
 public:
  // Splits a constructor string ("https://example.com/:id") into component
  // texts, without compiling them.
  static std::expected<UrlPatternInit, std::string> parse_constructor_string(std::string_view input);
  // Parses and compiles a constructor string, relative to `base_url` if given.
  // A constructor string without a protocol needs a base URL.
  static std::expected<UrlPattern, std::string> create(std::string_view input,
                                                       std::optional<std::string_view> base_url = std::nullopt);
  // Compiles component texts; components left absent match anything ("*").
  static std::expected<UrlPattern, std::string> create(const UrlPatternInit& init);

  // Whether the URL (resolved against `base_url` when given) matches. A text
  // that does not parse as a URL matches nothing.
  bool test(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base_url = std::nullopt) const;

  // The normalised pattern text of one component.
  const std::string& pattern(UrlComponent c) const;
  bool has_regexp_groups() const;

  struct Impl;

 private:
  explicit UrlPattern(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // Immutable once built, so copies share it.
  std::shared_ptr<const Impl> impl_;
};

}  // namespace solvane
