/*
 * Parses version text by cutting the build metadata at the first '+', then the pre-release at the
 * first '-' of what is left, and then requiring exactly three dot-separated numbers. to_string
 * writes the parts back, adding '-' and '+' only for non-empty parts.
 */
#include "support/semver.hpp"

#include <charconv>
#include <vector>

namespace solvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Always yields at least one piece: "" gives {""} and "1..2" gives {"1", "", "2"}, so empty
// identifiers reach the callers' checks instead of vanishing.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// A numeric field: digits only, no leading zero unless it is "0", fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  // "01" fails the leading-zero rule and "0" passes; "18446744073709551616" is all digits, but
  // from_chars reports it out of range.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && ptr == s.data() + s.size();
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    // Only numeric pre-release identifiers refuse a leading zero: "01" fails, "0a" passes, and
    // build metadata accepts "01".
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid semantic version \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // The '+' is cut first, so a '-' inside build metadata stays there: "1.0.0+a-b" has build "a-b"
  // and no pre-release.
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto fields = split_dots(core);
  if (fields.size() != 3) return fail("expected major.minor.patch");
  SemVer v;
  if (!parse_number(fields[0], v.major) || !parse_number(fields[1], v.minor) || !parse_number(fields[2], v.patch))
    return fail("version numbers must be decimal without leading zeros");
  // has_pre makes "1.0.0-" fail, because its empty pre-release splits into one empty identifier.
  if (has_pre && !valid_identifiers(pre, true)) return fail("malformed pre-release");
  if (has_build && !valid_identifiers(build, false)) return fail("malformed build metadata");
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace solvane
