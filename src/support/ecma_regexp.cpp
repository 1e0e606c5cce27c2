#include "support/ecma_regexp.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "support/codec.hpp"

namespace solvane {
namespace {

// Room for the compiled program and for RE2's cache of DFA states. Programs
// of the expressions a URL pattern can hold stay far below it; when the
// cache fills up on a long text RE2 goes on with its NFA, which is slower
// but still linear in the text.
constexpr std::int64_t kMaxMemory = 8 << 20;
// RE2's own limit for a counted repetition.
constexpr unsigned kMaxRepeat = 1000;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// ---------------------------------------------------------------------------
// Sets of code points, as sorted, disjoint, inclusive ranges

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

const Ranges kDigit{{'0', '9'}};
const Ranges kWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
// ECMAScript's WhiteSpace and LineTerminator; RE2's "\s" is ASCII only and
// leaves out the vertical tab.
const Ranges kSpace{{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
// What "." does not match.
const Ranges kLineTerminator{{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};

Ranges normalised(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1)
      out.back().second = std::max(out.back().second, hi);
    else
      out.emplace_back(lo, hi);
  }
  return out;
}

Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string hex_escape(char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  return "\\x{" + digits + "}";
}

// A literal code point in RE2 syntax: every code point but a letter or a
// digit written as its number, which RE2 reads the same in and out of
// classes.
std::string literal(char32_t cp) { return is_ascii_alnum(cp) ? std::string(1, static_cast<char>(cp)) : hex_escape(cp); }

// A class that matches exactly `r`; RE2 would read "[]" as the start of a
// class holding "]", so the empty set is the complement of everything.
std::string class_of(const Ranges& r) {
  if (r.empty()) return "[^\\x{0}-\\x{10FFFF}]";
  std::string out = "[";
  for (const auto& [lo, hi] : r) {
    out += hex_escape(lo);
    if (hi != lo) out += "-" + hex_escape(hi);
  }
  return out + "]";
}

// ---------------------------------------------------------------------------
// ECMAScript ("u" flag) to RE2

struct TranslationError {
  std::string text;
};
[[noreturn]] void invalid() { throw TranslationError{"invalid regular expression"}; }
// `what` in the plural: "lookahead assertions".
[[noreturn]] void unsupported(std::string_view what) {
  throw TranslationError{std::string(what) + " in regular expressions are not supported"};
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A single pass over the expression with a count of open groups, so that
// nothing here recurses on the nesting of the expression either.
class Translator {
 public:
  explicit Translator(std::u32string source) : p_(std::move(source)) {}

  std::string run() {
    int depth = 0;
    bool quantifiable = false;  // whether the last term may take a quantifier
    while (i_ < p_.size()) {
      const char32_t c = p_[i_++];
      switch (c) {
        case '|':
          out_ += '|';
          quantifiable = false;
          break;
        case '(':
          open_group();
          ++depth;
          quantifiable = false;
          break;
        case ')':
          if (depth == 0) invalid();
          --depth;
          out_ += ')';
          quantifiable = true;
          break;
        case '*':
        case '+':
        case '?':
          if (!quantifiable) invalid();
          out_ += static_cast<char>(c);
          lazy();
          quantifiable = false;
          break;
        case '{':
          if (!quantifiable) invalid();
          counted_repetition();
          lazy();
          quantifiable = false;
          break;
        case '}':
        case ']':
          invalid();
        case '^':
        case '$':
          // Without the "m" flag both stand for the ends of the whole text,
          // as in RE2.
          out_ += static_cast<char>(c);
          quantifiable = false;
          break;
        case '.': {
          static const std::string any_but_line_terminator = class_of(complement(kLineTerminator));
          out_ += any_but_line_terminator;
          quantifiable = true;
          break;
        }
        case '[':
          character_class();
          quantifiable = true;
          break;
        case '\\':
          quantifiable = atom_escape();
          break;
        default:
          out_ += literal(c);
          quantifiable = true;
      }
    }
    if (depth != 0) invalid();
    return std::move(out_);
  }

 private:
  bool at(char32_t c, std::size_t ahead = 0) const { return i_ + ahead < p_.size() && p_[i_ + ahead] == c; }
  char32_t take() {
    if (i_ >= p_.size()) invalid();
    return p_[i_++];
  }

  void open_group() {
    if (!at('?')) {
      out_ += '(';
      return;
    }
    if (at(':', 1)) {
      i_ += 2;
      out_ += "(?:";
    } else if (at('=', 1) || at('!', 1)) {
      unsupported("lookahead assertions");
    } else if (at('<', 1) && (at('=', 2) || at('!', 2))) {
      unsupported("lookbehind assertions");
    } else if (at('<', 1)) {
      unsupported("named groups");
    } else {
      invalid();
    }
  }

  void lazy() {
    if (at('?')) {
      ++i_;
      out_ += '?';
    }
  }

  // Digits, saturated well above the limit so that a long run cannot wrap.
  std::optional<unsigned> number() {
    if (i_ >= p_.size() || p_[i_] < '0' || p_[i_] > '9') return std::nullopt;
    unsigned value = 0;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9')
      value = std::min<unsigned>(value * 10 + (p_[i_++] - '0'), 10 * kMaxRepeat);
    return value;
  }

  // "{n}", "{n,}" or "{n,m}", after the "{"; with the "u" flag anything else
  // is an error rather than literal text.
  void counted_repetition() {
    const auto min = number();
    if (!min) invalid();
    std::optional<unsigned> max = min;
    bool open_ended = false;
    if (at(',')) {
      ++i_;
      max = number();
      open_ended = !max;
    }
    if (take() != '}') invalid();
    if (max && *max < *min) invalid();
    if (*min > kMaxRepeat || (max && *max > kMaxRepeat)) unsupported("repetition counts above 1000");
    out_ += "{" + std::to_string(*min);
    if (open_ended)
      out_ += ",";
    else if (*max != *min)
      out_ += "," + std::to_string(*max);
    out_ += "}";
  }

  // After a "\" outside a class; whether the escape may take a quantifier.
  bool atom_escape() {
    const char32_t e = take();
    switch (e) {
      case 'b':
        out_ += "\\b";  // ASCII word characters on both sides, as in RE2
        return false;
      case 'B':
        out_ += "\\B";
        return false;
      case 'p':
      case 'P':
        unsupported("Unicode property escapes");
      case 'k':
        unsupported("backreferences");
      default:
        break;
    }
    if (e >= '1' && e <= '9') unsupported("backreferences");
    if (const Ranges* set = class_escape(e)) {
      out_ += class_of(*set);
      return true;
    }
    out_ += literal(character_escape(e, false));
    return true;
  }

  // "\d", "\s", "\w" and their complements, as sets.
  const Ranges* class_escape(char32_t e) {
    static const Ranges not_digit = complement(kDigit), not_space = complement(kSpace), not_word = complement(kWord);
    switch (e) {
      case 'd':
        return &kDigit;
      case 'D':
        return &not_digit;
      case 's':
        return &kSpace;
      case 'S':
        return &not_space;
      case 'w':
        return &kWord;
      case 'W':
        return &not_word;
      default:
        return nullptr;
    }
  }

  // The code point an escape stands for, after the "\" and the letter `e`.
  char32_t character_escape(char32_t e, bool in_class) {
    switch (e) {
      case 'f':
        return 0x0C;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 't':
        return 0x09;
      case 'v':
        return 0x0B;
      case 'c': {
        const char32_t letter = take();
        if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) invalid();
        return letter % 32;
      }
      case '0':
        if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') invalid();
        return 0;
      case 'x': {
        const char32_t hi = take(), lo = take();
        if (!is_hex(hi) || !is_hex(lo)) invalid();
        return hex_value(hi) * 16 + hex_value(lo);
      }
      case 'u':
        return unicode_escape();
      default:
        break;
    }
    if (std::u32string_view(U"^$\\.*+?()[]{}|/").find(e) != std::u32string_view::npos) return e;
    if (in_class && e == '-') return e;
    if (in_class && e == 'b') return 0x08;
    // With the "u" flag an escaped character without a meaning is an error.
    invalid();
  }

  // After "\u": four hex digits, a pair of them for a surrogate pair, or
  // "{" hex digits "}".
  char32_t unicode_escape() {
    if (at('{')) {
      ++i_;
      char32_t value = 0;
      std::size_t digits = 0;
      while (!at('}')) {
        const char32_t c = take();
        if (!is_hex(c)) invalid();
        value = value * 16 + hex_value(c);
        if (value > kMaxCodePoint) invalid();
        ++digits;
      }
      ++i_;
      if (digits == 0) invalid();
      return value;
    }
    auto four = [this](std::size_t from) -> std::optional<char32_t> {
      if (from + 4 > p_.size()) return std::nullopt;
      char32_t value = 0;
      for (std::size_t k = from; k < from + 4; ++k) {
        if (!is_hex(p_[k])) return std::nullopt;
        value = value * 16 + hex_value(p_[k]);
      }
      return value;
    };
    const auto first = four(i_);
    if (!first) invalid();
    i_ += 4;
    if (*first >= 0xD800 && *first <= 0xDBFF && at('\\') && at('u', 1)) {
      if (const auto second = four(i_ + 2); second && *second >= 0xDC00 && *second <= 0xDFFF) {
        i_ += 6;
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
      }
    }
    // A lone surrogate stays what it is: no UTF-8 text holds it.
    return *first;
  }

  // One member of a class: a code point, or a set for "\d" and the like.
  struct ClassAtom {
    char32_t cp = 0;
    const Ranges* set = nullptr;
  };

  ClassAtom class_atom() {
    const char32_t c = take();
    if (c != '\\') return {c};
    const char32_t e = take();
    if (const Ranges* set = class_escape(e)) return {0, set};
    if (e == 'p' || e == 'P') unsupported("Unicode property escapes");
    return {character_escape(e, true)};
  }

  // After "[": the class becomes a list of ranges in RE2 syntax, negated
  // here, so that "[]" (nothing) and "[^]" (anything) keep their meaning.
  void character_class() {
    const bool negated = at('^');
    if (negated) ++i_;
    Ranges members;
    while (!at(']')) {
      const ClassAtom a = class_atom();
      if (at('-') && i_ + 1 < p_.size() && !at(']', 1)) {
        ++i_;
        const ClassAtom b = class_atom();
        if (a.set || b.set || a.cp > b.cp) invalid();
        members.emplace_back(a.cp, b.cp);
      } else if (a.set) {
        members.insert(members.end(), a.set->begin(), a.set->end());
      } else {
        members.emplace_back(a.cp, a.cp);
      }
    }
    ++i_;
    members = normalised(std::move(members));
    out_ += class_of(negated ? complement(members) : members);
  }

  std::u32string p_;
  std::size_t i_ = 0;
  std::string out_;
};

std::string translate(std::string_view source) {
  std::u32string code_points;
  for (std::size_t len = 0; !source.empty(); source.remove_prefix(len)) {
    const auto cp = decode_utf8(source, len);
    if (!cp) invalid();
    code_points.push_back(*cp);
  }
  return Translator(std::move(code_points)).run();
}

}  // namespace

EcmaRegexp::EcmaRegexp(std::unique_ptr<const re2::RE2> re) : re_(std::move(re)) {}
EcmaRegexp::EcmaRegexp(EcmaRegexp&&) noexcept = default;
EcmaRegexp& EcmaRegexp::operator=(EcmaRegexp&&) noexcept = default;
EcmaRegexp::~EcmaRegexp() = default;

std::expected<EcmaRegexp, std::string> EcmaRegexp::compile(std::string_view source) {
  std::string translated;
  try {
    translated = translate(source);
  } catch (const TranslationError& e) {
    return std::unexpected(e.text);
  }
  RE2::Options options;
  // Code points, as the "u" flag reads the text; the translation above
  // writes every class and escape for this mode.
  options.set_encoding(RE2::Options::EncodingUTF8);
  // The first alternative that lets the whole match succeed wins, as in a
  // backtracking matcher, so groups capture what ECMAScript captures.
  options.set_longest_match(false);
  // No "i" flag: URL patterns here match case-sensitively.
  options.set_case_sensitive(true);
  options.set_max_mem(kMaxMemory);
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(translated, options);
  if (!re->ok()) {
    // Nested counts whose product passes 1000, or a program too large
    // for the memory above.
    return std::unexpected("regular expression not supported: " + re->error());
  }
  return EcmaRegexp(std::move(re));
}

std::size_t EcmaRegexp::group_count() const { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }

bool EcmaRegexp::full_match(std::string_view text, std::vector<std::optional<std::string>>& groups) const {
  // RE2 matches no byte outside a well-formed sequence; say so here rather
  // than leave it to what a pattern happens to reach.
  if (!is_valid_utf8(text)) return false;
  // A group that took no part comes back without a position, so even an
  // empty text needs one.
  const re2::StringPiece subject(text.data() ? text.data() : "", text.size());
  std::vector<re2::StringPiece> found(group_count() + 1);
  if (!re_->Match(subject, 0, subject.size(), RE2::ANCHOR_BOTH, found.data(), static_cast<int>(found.size())))
    return false;
  groups.clear();
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].data() == nullptr)
      groups.emplace_back(std::nullopt);
    else
      groups.emplace_back(std::string(found[i].data(), found[i].size()));
  }
  return true;
}

}  // namespace solvane
