#pragma once
// Wildcard patterns over window and webview labels: '*' matches any run of
// characters (also none), '?' exactly one character, '\' makes the next
// character literal; everything else matches itself, case-sensitively.
#include <expected>
#include <string>
#include <string_view>

namespace solvane {

class WildcardPattern {
 public:
  // Fails for an empty pattern and for a pattern ending in a lone '\'.
  static std::expected<WildcardPattern, std::string> parse(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace solvane
