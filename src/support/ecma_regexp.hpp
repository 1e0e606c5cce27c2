#pragma once
// Regular expressions in ECMAScript syntax with the "u" (Unicode) flag, the
// form URL patterns carry, matched by RE2: time linear in the text and no
// recursion on it, whatever the expression. The text is rewritten into RE2's
// syntax where the two differ (".", "\s", "\d", "\w", classes, escapes), so
// whether a text matches keeps its ECMAScript meaning. What RE2 cannot do
// (lookaround, backreferences, named groups, Unicode property escapes
// "\p{...}" and "\P{...}", counts above 1000) is refused when the expression
// is compiled.
//
// Captured groups can differ from ECMAScript's inside optional or repeated
// groups, because RE2 picks among equal-priority matches by its own rules:
// a repeated or optional group that matches the empty text captures it, where
// ECMAScript skips that iteration and leaves the group undefined ("(a*)?"
// against ""), as std::regex did; and how text is shared between such a group
// and what follows can differ ("(.??)?(a*)" against "a": here "" and "a",
// in ECMAScript "a" and ""). The program only tests URL patterns for a
// match, so none of its decisions depends on these captures.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace solvane {

class EcmaRegexp {
 public:
  // Fails with "invalid regular expression" for a text that ECMAScript
  // rejects, or with a text saying "not supported" for one that it takes
  // but RE2 cannot express.
  static std::expected<EcmaRegexp, std::string> compile(std::string_view source);

  EcmaRegexp(EcmaRegexp&&) noexcept;
  EcmaRegexp& operator=(EcmaRegexp&&) noexcept;
  ~EcmaRegexp();

  std::size_t group_count() const;
  // Whether the whole of `text` matches; `groups` then holds each capturing
  // group's text, nothing for a group that took no part. A text that is not
  // UTF-8 matches nothing. Safe to call from several threads at once.
  bool full_match(std::string_view text, std::vector<std::optional<std::string>>& groups) const;

 private:
  explicit EcmaRegexp(std::unique_ptr<const re2::RE2> re);
  std::unique_ptr<const re2::RE2> re_;
};

}  // namespace solvane
