#include "support/wildcard.hpp"

#include <cstdint>

namespace solvane {
namespace {

// Length of the UTF-8 sequence that starts with this byte, so that '?'
// consumes one character rather than one byte of a multi-byte label.
std::size_t char_len(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

}  // namespace

std::expected<WildcardPattern, std::string> WildcardPattern::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty label pattern"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size())
        return std::unexpected("label pattern \"" + std::string(text) + "\" ends in an escape character");
      ++i;
    }
  }
  return WildcardPattern(std::string(text));
}

bool WildcardPattern::matches(std::string_view label) const {
  std::string_view p = text_;
  std::size_t pi = 0, li = 0;
  // Backtracking point of the last '*': where in the pattern to resume and
  // how much of the label that star has swallowed so far.
  std::size_t star_p = std::string_view::npos, star_l = 0;
  while (li < label.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_l = li;
      continue;
    }
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      li += char_len(label, li);
      continue;
    }
    if (pi < p.size()) {
      std::size_t lit = pi;
      if (p[lit] == '\\') ++lit;
      if (p[lit] == label[li]) {
        pi = lit + 1;
        ++li;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    star_l += char_len(label, star_l);
    li = star_l;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace solvane
