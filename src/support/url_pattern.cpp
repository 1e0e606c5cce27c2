/*
 * Compiles URL patterns into eight per-component matchers and matches URLs against them. A
 * constructor string is first split into component texts by a token-driven state machine, and
 * process_init fills in what is left open from a base URL. Each component text is then tokenized,
 * parsed into parts through its canonicalising encoder, and turned into an anchored regular
 * expression and a normalised pattern string. exec parses the URL through libcurl with extra
 * normalisation and runs the components in order, stopping at the first miss. Failures throw
 * PatternError, which only the UrlPattern entry points catch.
 */
#include "support/url_pattern.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "support/curl_url.hpp"
#include "support/ecma_regexp.hpp"
#include "support/url.hpp"

namespace solvane {
namespace {

// Failures deep inside the parsers unwind to the public entry points, which
// turn them into the error text of their result; none leaves this file.
struct PatternError {
  std::string text;
};
[[noreturn]] void fail(std::string text) { throw PatternError{std::move(text)}; }

// exec builds its inputs in the order scheme, user, password, host, port, path, query, fragment
// and pairs them with components by index, so the UrlComponent values must follow that same order.
constexpr std::size_t N_COMPONENTS = 8;
std::size_t idx(UrlComponent c) { return static_cast<std::size_t>(c); }

// ---------------------------------------------------------------------------
// Code points. The tokenizer works on code points like the standard does;
// everything it produces goes back to UTF-8. Invalid UTF-8 reads as U+FFFD.

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    // Sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, 11110xxx gives 4; a stray continuation byte or 0xF8 and above gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the text is replaced, and only one byte is consumed, so
    // the bytes after it are decoded again on their own.
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are refused (C0 80 decodes to 0, below the two-byte minimum 0x80), as are
    // values past U+10FFFF and surrogates; each rejection consumes only the lead byte.
    if (!ok || cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Identifier characters of a group name. Outside ASCII every letter-like
// code point is taken, which is what the Unicode ID_Start/ID_Continue tables
// give for the scripts a name would reasonably use.
bool is_valid_name_code_point(char32_t c, bool first) {
  // 'a', '$' and '_' may start a name, while '1' and the two joiners may only continue one. U+00E9
  // passes through the 0xAA floor; no-break spaces, the U+2000-U+206F block, U+FEFF and the
  // replacement character from bad UTF-8 end a name.
  if (c == '$' || c == '_' || is_ascii_alpha(c)) return true;
  if (!first && (is_ascii_digit(c) || c == 0x200C || c == 0x200D)) return true;
  if (c < 0x80) return false;
  if (c == 0xFFFD || c == 0xFEFF || (c >= 0x2000 && c <= 0x206F) || c == 0x00A0 || c == 0x3000) return false;
  return c >= 0xAA;
}

// The returned view points into buf, so buf must outlive it; the view is empty when s is empty.
std::u32string_view first_code_point(const std::string& s, std::u32string& buf) {
  buf = decode_utf8(s);
  return std::u32string_view(buf).substr(0, 1);
}

// ---------------------------------------------------------------------------
// Tokenizer

enum class TokType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// value leaves out the syntax around it: no ':' for a Name, no parentheses for a Regexp, no
// backslash for an EscapedChar.
struct Token {
  TokType type;
  std::size_t index;  // code point index into the input
  std::u32string value;
};

// In strict mode a malformed construct throws. In lax mode, used for constructor strings, it
// becomes an InvalidChar token and scanning goes on. The last token is always End, with index
// equal to the input size.
std::vector<Token> tokenize(const std::u32string& input, bool strict) {
  std::vector<Token> tokens;
  std::size_t index = 0, next = 0;
  char32_t cp = 0;
  const std::size_t size = input.size();
  // seek loads the code point at i and points next past it, and get_next moves one further; add
  // records a token at the current index and then moves index to next_pos.
  auto seek = [&](std::size_t i) {
    cp = input[i];
    next = i + 1;
  };
  auto get_next = [&] {
    cp = input[next];
    ++next;
  };
  auto add = [&](TokType t, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({t, index, input.substr(value_pos, value_len)});
    index = next_pos;
  };
  auto add_len = [&](TokType t, std::size_t next_pos, std::size_t value_pos) {
    add(t, next_pos, value_pos, next_pos - value_pos);
  };
  auto add_default = [&](TokType t) { add_len(t, next, index); };
  // Every call covers only the one code point that began the construct (the '\\', ':' or '('), so
  // lax scanning resumes right after it.
  auto error = [&](std::size_t next_pos, std::size_t value_pos) {
    if (strict) fail("invalid pattern text at position " + std::to_string(value_pos));
    add_len(TokType::InvalidChar, next_pos, value_pos);
  };

  while (index < size) {
    seek(index);
    if (cp == '*') {
      add_default(TokType::Asterisk);
      continue;
    }
    if (cp == '+' || cp == '?') {
      add_default(TokType::OtherModifier);
      continue;
    }
    if (cp == '\\') {
      if (index == size - 1) {
        error(next, index);
        continue;
      }
      // The escaped code point becomes the value, and index moves past both it and the backslash.
      std::size_t escaped = next;
      get_next();
      add(TokType::EscapedChar, next, escaped, next - escaped);
      continue;
    }
    if (cp == '{') {
      add_default(TokType::Open);
      continue;
    }
    if (cp == '}') {
      add_default(TokType::Close);
      continue;
    }
    // A name runs while its code points qualify; a ':' followed by nothing usable, as in ":/" or
    // ":1", is an error.
    if (cp == ':') {
      std::size_t pos = next, start = pos;
      while (pos < size) {
        seek(pos);
        if (!is_valid_name_code_point(cp, pos == start)) break;
        pos = next;
      }
      if (pos <= start) {
        error(start, index);
        continue;
      }
      add_len(TokType::Name, pos, start);
      continue;
    }
    // Scans to the matching ')' while counting depth. An escape skips the next code point, so "\)"
    // does not close the group. Non-ASCII text, a '?' right after the opening '(', a trailing
    // backslash, or a nested '(' not followed by '?' are errors.
    if (cp == '(') {
      int depth = 1;
      std::size_t pos = next, start = pos;
      bool err = false;
      while (pos < size) {
        seek(pos);
        if (cp > 0x7F || (pos == start && cp == '?')) {
          error(start, index);
          err = true;
          break;
        }
        if (cp == '\\') {
          if (pos == size - 1) {
            error(start, index);
            err = true;
            break;
          }
          get_next();
          if (cp > 0x7F) {
            error(start, index);
            err = true;
            break;
          }
          pos = next;
          continue;
        }
        if (cp == ')') {
          if (--depth == 0) {
            pos = next;
            break;
          }
        } else if (cp == '(') {
          ++depth;
          if (pos == size - 1) {
            error(start, index);
            err = true;
            break;
          }
          std::size_t tmp = next;
          get_next();
          // A capturing group inside a group would shift the group numbers.
          if (cp != '?') {
            error(start, index);
            err = true;
            break;
          }
          // Steps next back, so the loop examines the '?' again as an ordinary code point.
          next = tmp;
        }
        pos = next;
      }
      if (err) continue;
      // pos - start - 1 is the body length without the closing ')': "(a)" gives 1 and "()" gives
      // 0, which is refused. An unclosed group leaves depth above 0.
      if (depth != 0 || pos - start - 1 == 0) {
        error(start, index);
        continue;
      }
      add(TokType::Regexp, pos, start, pos - start - 1);
      continue;
    }
    add_default(TokType::Char);
  }
  // A zero-length End token at index size, which the parsers rely on to stop.
  add_len(TokType::End, index, index);
  return tokens;
}

// ---------------------------------------------------------------------------
// Percent-encoding and the canonicalisation of component texts

bool in_c0_set(std::uint8_t b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(std::uint8_t b) {
  return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(std::uint8_t b) { return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool in_special_query_set(std::uint8_t b) { return in_query_set(b) || b == '\''; }
bool in_path_set(std::uint8_t b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(std::uint8_t b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
         b == '|';
}

// Works on bytes, not code points: "é" (C3 A9) becomes "%C3%A9". '%' is never in a set, so text
// that is already encoded passes unchanged.
std::string percent_encode(std::string_view s, bool (*in_set)(std::uint8_t)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<std::uint8_t>(ch);
    if (in_set(b)) {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Malformed escapes are copied as written: "%4" and "%zz" stay, while "%41" gives 'A'. A decoded
// byte may be anything, including '%' or NUL.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      unsigned v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Default ports as text, compared with port strings; file has none, so an empty port equals its
// default.
const std::array<std::pair<std::string_view, std::string_view>, 6> SPECIAL_SCHEMES = {{
    {"ftp", "21"},
    {"file", ""},
    {"http", "80"},
    {"https", "443"},
    {"ws", "80"},
    {"wss", "443"},
}};

bool is_special_scheme(std::string_view s) {
  return std::any_of(SPECIAL_SCHEMES.begin(), SPECIAL_SCHEMES.end(), [&](auto& p) { return p.first == s; });
}
std::string_view default_port(std::string_view scheme) {
  for (auto& [name, port] : SPECIAL_SCHEMES)
    if (name == scheme) return port;
  return {};
}

// Empty text stays empty. Otherwise the text must look like a scheme, and it is lower-cased:
// "HTTPS" gives "https", while "1http" fails.
std::string canonicalize_protocol(std::string_view value) {
  if (value.empty()) return {};
  if (!is_ascii_alpha(static_cast<unsigned char>(value[0]))) fail("invalid protocol \"" + std::string(value) + "\"");
  for (char c : value) {
    if (!(is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' ||
          c == '-' || c == '.'))
      fail("invalid protocol \"" + std::string(value) + "\"");
  }
  return lower(value);
}

std::string canonicalize_userinfo(std::string_view value) { return percent_encode(value, in_userinfo_set); }

// Serialises the 16 bytes of an IPv6 address the way URLs write it: lower-case
// hex pieces without leading zeros, the first longest run of two or more zero
// pieces compressed to "::".
std::string serialize_ipv6(const unsigned char (&addr)[16]) {
  // Example: 2001:db8:0:0:0:0:0:1 has a zero run of length 5 starting at piece 2 and is written
  // "[2001:db8::1]". best_len starts at 1, so a single zero piece is never compressed.
  std::uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((addr[2 * i] << 8) | addr[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At piece 0 both colons are written here; elsewhere the previous piece has already written
      // one ':'. ignore0 then skips the rest of the zero run, so "1:0:...:0" ends as "[1::]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Base 16 gives lower-case digits without leading zeros, at most four of them for a 16-bit
    // piece.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, p);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_ipv6_host(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return std::nullopt;
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  unsigned char addr[16];
  if (inet_pton(AF_INET6, inner.c_str(), addr) != 1) return std::nullopt;
  return serialize_ipv6(addr);
}

// An IPv4 number part: decimal, "0x" hexadecimal or "0"-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  // from_chars refuses values beyond 64 bits as out of range, so a huge number part fails here
  // rather than wrapping.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// "example.123" and "1.2.3.4." end in a number, and so does "a.0x" with its empty hex part;
// "example.com", "." and "" do not.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return is_ascii_hex(c); });
  return false;
}

std::optional<std::string> parse_ipv4_host(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) ipv4 += nums[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// '%' is forbidden because the host is checked after decoding, so "%25" cannot bring a percent
// sign back in.
bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// Host name text of a special URL. Mirrors the URL parser's host-name state:
// the text ends at the first '/', '?', '#' or '\'.
std::string canonicalize_hostname(std::string_view value) {
  // Empty text stays empty. Text from the first '/', '?', '#' or '\\' on is dropped silently
  // ("example.com/x" gives "example.com"). A ':' outside brackets fails instead of starting a
  // port.
  if (value.empty()) return {};
  std::size_t end = 0;
  bool in_brackets = false;
  for (; end < value.size(); ++end) {
    char c = value[end];
    if (c == '/' || c == '?' || c == '#' || c == '\\') break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) fail("host name pattern \"" + std::string(value) + "\" holds a port");
  }
  std::string_view host = value.substr(0, end);
  if (host.empty()) fail("empty host name in pattern \"" + std::string(value) + "\"");
  if (host.front() == '[') {
    auto v6 = parse_ipv6_host(host);
    if (!v6) fail("invalid IPv6 address \"" + std::string(host) + "\"");
    return *v6;
  }
  // Decoding comes before the checks and lower-casing, so "EXAMPLE.%63om" becomes "example.com".
  std::string decoded = percent_decode(host);
  for (unsigned char c : decoded) {
    if (c >= 0x80) fail("host name \"" + std::string(host) + "\" is not ASCII");
    if (is_forbidden_domain_byte(c)) fail("host name \"" + std::string(host) + "\" holds a forbidden character");
  }
  std::string ascii = lower(decoded);
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4_host(ascii);
    if (!v4) fail("invalid IPv4 address \"" + std::string(host) + "\"");
    return *v4;
  }
  return ascii;
}

// Checks the characters and lower-cases them only; the address is not rewritten into the
// serialised form that parse_ipv6_host gives the URL being matched.
std::string canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
      fail("invalid IPv6 host name pattern \"" + std::string(value) + "\"");
    out.push_back(ascii_lower(c));
  }
  return out;
}

std::string canonicalize_port(std::string_view value) {
  if (value.empty()) return {};
  if (!std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_digit(c); }))
    fail("invalid port \"" + std::string(value) + "\"");
  // Leading zeros are dropped down to one digit: "0080" gives "80" and "000" gives "0". min keeps
  // the npos that an all-zero text yields in range.
  auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size() - 1));
  if (digits.size() > 5) fail("port \"" + std::string(value) + "\" out of range");
  unsigned v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (v > 65535) fail("port \"" + std::string(value) + "\" out of range");
  return std::to_string(v);
}

// Dot segments may be written percent-encoded, in either case: "%2E" and ".%2e" count as dots.
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: segments split at '/' or '\', dot segments
// resolved, each segment percent-encoded with the path set.
std::string serialize_special_path(std::string_view path) {
  // "/a/./b/../c" keeps a and c and gives "/a/c". "/a/.." ends on "..", so an empty last segment
  // is kept and the result is "/". Each segment is encoded once; '%' is left alone.
  std::vector<std::string> segments;
  // The leading '/' starts the path; the rest is split into segments.
  std::string_view rest = path.substr(1);
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    bool at_end = i == rest.size();
    if (at_end || rest[i] == '/' || rest[i] == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(percent_encode(buffer, in_path_set));
      }
      buffer.clear();
      if (at_end) break;
    } else {
      buffer.push_back(rest[i]);
    }
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out;
}

// Relative text gets "/-" in front, so it goes through the same segment logic, and those two
// characters are then removed. "a/./b" becomes "/-a/./b", then "/-a/b", then "a/b". The '-' also
// keeps a leading ".." from being resolved.
std::string canonicalize_pathname(std::string_view value) {
  if (value.empty()) return {};
  bool leading_slash = value[0] == '/';
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  std::string result = serialize_special_path(modified);
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

std::string canonicalize_opaque_pathname(std::string_view value) { return percent_encode(value, in_c0_set); }
std::string canonicalize_search(std::string_view value) { return percent_encode(value, in_query_set); }
std::string canonicalize_hash(std::string_view value) { return percent_encode(value, in_fragment_set); }

// ---------------------------------------------------------------------------
// Parsing URLs to match

struct ParsedUrl {
  // port is text, empty when absent or equal to the scheme's default. An absent query or fragment
  // differs from an empty one. opaque_path is set only by parse_opaque_url.
  std::string scheme, username, password, host, port, path;
  std::optional<std::string> query, fragment;
  bool opaque_path = false;
};

// Drops what the URL parser ignores around and inside a URL: leading and
// trailing C0 controls and spaces, and every tab and newline.
std::string strip_url_text(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The scheme before the first ':' is lower-cased when it is a letter followed by letters, digits,
// '+', '-' or '.': "C:\x" gives "c", and "/a:b" gives none.
std::optional<std::string> scheme_of(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!(is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' ||
          c == '-' || c == '.'))
      return std::nullopt;
  }
  return lower(s.substr(0, colon));
}

// A URL with an opaque path ("data:text/plain,x", "mailto:a@b"), which
// libcurl does not parse: scheme, path, then '?' query and '#' fragment.
ParsedUrl parse_opaque_url(std::string_view text, std::string scheme) {
  ParsedUrl u;
  u.scheme = std::move(scheme);
  u.opaque_path = true;
  // lower keeps the length, so scheme size plus one skips exactly the scheme and its ':' in text.
  std::string_view rest = text.substr(u.scheme.size() + 1);
  // The fragment is cut first, so a '?' inside it stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = percent_encode(rest.substr(q + 1), in_query_set);
    rest = rest.substr(0, q);
  }
  u.path = percent_encode(rest, in_c0_set);
  return u;
}

// Steps in order: strip the text, turn backslashes into slashes, shortcut opaque URLs when there
// is no base, shortcut a reference that is empty or starts with '?' or '#', and otherwise hand
// everything to libcurl. Any text libcurl rejects gives nullopt.
std::optional<ParsedUrl> parse_url_for_match(std::string_view input, std::optional<std::string_view> base) {
  std::string text = strip_url_text(input);
  // libcurl would take a backslash as part of the user info or the host.
  {
    auto scheme = scheme_of(text);
    if (!scheme && base) scheme = scheme_of(strip_url_text(*base));
    // For a relative text the base's scheme decides, so "\x" against an https base reads as "/x".
    if (scheme && is_special_scheme(*scheme)) backslashes_as_slashes(text);
  }
  if (!base) {
    auto scheme = scheme_of(text);
    if (!scheme) return std::nullopt;
    std::string_view after = std::string_view(text).substr(scheme->size() + 1);
    if (!is_special_scheme(*scheme) && (after.empty() || after[0] != '/')) return parse_opaque_url(text, *scheme);
  }
  if (base && (text.empty() || text[0] == '?' || text[0] == '#')) {
    // libcurl resolves a query or fragment alone against the wrong parts of
    // the base, so these two forms are resolved here: everything of the base
    // up to the part that the reference replaces.
    auto b = parse_url_for_match(*base, std::nullopt);
    if (!b) return std::nullopt;
    if (text.empty()) {
      b->fragment.reset();
    } else if (text[0] == '?') {
      auto hash = text.find('#');
      // q is the text after '?' and before the first '#', if any.
      std::string_view q = std::string_view(text).substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
      b->query = percent_encode(q, is_special_scheme(b->scheme) ? in_special_query_set : in_query_set);
      b->fragment.reset();
      if (hash != std::string::npos) b->fragment = percent_encode(text.substr(hash + 1), in_fragment_set);
    } else {
      b->fragment = percent_encode(std::string_view(text).substr(1), in_fragment_set);
    }
    return b;
  }
  const CurlUrlHandle url = make_curl_url();
  if (!url) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME makes libcurl accept schemes it has no protocol for.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (base) {
    std::string b = strip_url_text(*base);
    if (auto scheme = scheme_of(b); scheme && is_special_scheme(*scheme)) backslashes_as_slashes(b);
    // A base fragment never carries over to a relative reference.
    if (auto hash = b.find('#'); hash != std::string::npos) b.resize(hash);
    // Setting a relative URL on a handle that already holds one makes libcurl resolve it against
    // that URL, so the base must be set first.
    if (curl_url_set(url.get(), CURLUPART_URL, b.c_str(), flags) != CURLUE_OK) return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  ParsedUrl u;
  u.scheme = lower(curl_url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  bool special = is_special_scheme(u.scheme);
  u.username = canonicalize_userinfo(curl_url_part(url.get(), CURLUPART_USER).value_or(""));
  u.password = canonicalize_userinfo(curl_url_part(url.get(), CURLUPART_PASSWORD).value_or(""));
  std::string host = curl_url_part(url.get(), CURLUPART_HOST).value_or("");
  if (!host.empty() && host.front() == '[') {
    auto v6 = parse_ipv6_host(host);
    if (!v6) return std::nullopt;
    host = *v6;
  } else if (special) {
    host = lower(host);
  }
  u.host = host;
  u.port = curl_url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  if (!u.port.empty() && u.port == default_port(u.scheme)) u.port.clear();
  // The path set is used for every scheme here, and unlike in canonicalize_pathname, dot segments
  // are left to libcurl.
  u.path = percent_encode(curl_url_part(url.get(), CURLUPART_PATH).value_or(""), in_path_set);
  if (auto q = curl_url_part(url.get(), CURLUPART_QUERY))
    u.query = percent_encode(*q, special ? in_special_query_set : in_query_set);
  if (auto f = curl_url_part(url.get(), CURLUPART_FRAGMENT)) u.fragment = percent_encode(*f, in_fragment_set);
  return u;
}

// ---------------------------------------------------------------------------
// Pattern parser

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// value holds encoded fixed text or a regexp body, and is empty for both wildcard types. name is
// empty only for FixedText. prefix and suffix are already encoded.
struct Part {
  PartType type = PartType::FixedText;
  std::string value;
  Modifier modifier = Modifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// delimiter is what a segment wildcard may not cross; prefix is the one character that a following
// name or wildcard takes as its own prefix.
struct Options {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
};

const Options DEFAULT_OPTIONS{"", ""};
const Options HOSTNAME_OPTIONS{".", ""};
const Options PATHNAME_OPTIONS{"/", "/"};
constexpr std::string_view FULL_WILDCARD_REGEXP = ".*";

using EncodingCallback = std::string (*)(std::string_view);

std::string escape_regexp_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Gives "[^\/]+?" for paths and "[^\.]+?" for host names; with no delimiter it gives "[^]+?",
// which an ECMAScript expression reads as any character.
std::string segment_wildcard_regexp(const Options& o) { return "[^" + escape_regexp_string(o.delimiter) + "]+?"; }

std::string_view modifier_string(Modifier m) {
  switch (m) {
    case Modifier::Optional:
      return "?";
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::OneOrMore:
      return "+";
    default:
      return "";
  }
}

class PatternParser {
 public:
  // Strict tokenizing, so malformed pattern text throws here rather than being split around.
  PatternParser(std::string_view input, const Options& options, EncodingCallback encode)
      : tokens_(tokenize(decode_utf8(input), true)),
        options_(options),
        encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // A Char directly before a name or regexp becomes its prefix only when it equals
  // options_.prefix; any other character joins the fixed text. With path options, "/books/:id"
  // gives fixed "/books", then a segment wildcard named id with prefix "/".
  std::vector<Part> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokType::Char);
      const Token* name_token = try_consume(TokType::Name);
      // When a name was read, a following '*' is not taken as its wildcard, so ":a*" is name a
      // with a '*' modifier.
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? encode_utf8(char_token->value) : std::string();
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        flush_pending();
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name_token, regexp_or_wildcard, "", modifier);
        continue;
      }
      const Token* fixed = char_token ? char_token : try_consume(TokType::EscapedChar);
      if (fixed) {
        pending_ += encode_utf8(fixed->value);
        continue;
      }
      // A brace group holds prefix text, an optional name or regexp, and suffix text; '}' is
      // required. "{abc}" with no modifier just joins the fixed text.
      if (try_consume(TokType::Open)) {
        std::string prefix = consume_text();
        const Token* name = try_consume(TokType::Name);
        const Token* re = try_consume_regexp_or_wildcard(name);
        std::string suffix = consume_text();
        consume_required(TokType::Close);
        const Token* modifier = try_consume_modifier();
        add_part(prefix, name, re, suffix, modifier);
        continue;
      }
      // Anything else must be End: a stray '}', or a modifier with nothing before it, fails as
      // unexpected text.
      flush_pending();
      consume_required(TokType::End);
    }
    return std::move(parts_);
  }

 private:
  const Token* try_consume(TokType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (auto t = try_consume(TokType::OtherModifier)) return t;
    return try_consume(TokType::Asterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = try_consume(TokType::Regexp);
    if (!name_token && !t) t = try_consume(TokType::Asterisk);
    return t;
  }
  void consume_required(TokType type) {
    if (!try_consume(type)) fail("unexpected text in pattern");
  }
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = try_consume(TokType::Char);
      if (!t) t = try_consume(TokType::EscapedChar);
      if (!t) break;
      out += encode_utf8(t->value);
    }
    return out;
  }
  void flush_pending() {
    if (pending_.empty()) return;
    Part p;
    p.type = PartType::FixedText;
    // The component's canonicaliser runs on whole runs of fixed text and may throw, for example on
    // a ':' in host text.
    p.value = encode_(pending_);
    pending_.clear();
    parts_.push_back(std::move(p));
  }
  // There are three outcomes. Plain text with no modifier rejoins pending_. Text with a modifier
  // becomes a FixedText part with that modifier. A name or regexp becomes a group part.
  void add_part(std::string prefix, const Token* name_token, const Token* regexp_or_wildcard, std::string suffix,
                const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      char32_t m = modifier_token->value.empty() ? 0 : modifier_token->value[0];
      // Only '?', '*' and '+' reach here, so anything other than the first two is '+'.
      modifier = m == '?' ? Modifier::Optional : m == '*' ? Modifier::ZeroOrMore : Modifier::OneOrMore;
    }
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending_ += prefix;
      return;
    }
    flush_pending();
    if (!name_token && !regexp_or_wildcard) {
      // "{}?" has nothing to repeat and adds no part.
      if (prefix.empty()) return;
      Part p;
      p.type = PartType::FixedText;
      p.value = encode_(prefix);
      p.modifier = modifier;
      parts_.push_back(std::move(p));
      return;
    }
    std::string regexp_value;
    if (!regexp_or_wildcard)
      regexp_value = segment_wildcard_;
    else if (regexp_or_wildcard->type == TokType::Asterisk)
      regexp_value = FULL_WILDCARD_REGEXP;
    else
      regexp_value = encode_utf8(regexp_or_wildcard->value);
    PartType type = PartType::Regexp;
    // A regexp spelled as the segment wildcard or ".*" takes the wildcard type, so "(.*)" and "*"
    // compile and print alike.
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == FULL_WILDCARD_REGEXP) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token)
      name = encode_utf8(name_token->value);
    else
      name = std::to_string(next_numeric_name_++);
    for (auto& p : parts_)
      if (p.type != PartType::FixedText && p.name == name) fail("duplicate group name \"" + name + "\"");
    Part p;
    p.type = type;
    p.value = std::move(regexp_value);
    p.modifier = modifier;
    p.name = std::move(name);
    p.prefix = encode_(prefix);
    p.suffix = encode_(suffix);
    parts_.push_back(std::move(p));
  }

  std::vector<Token> tokens_;
  const Options& options_;
  EncodingCallback encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  unsigned next_numeric_name_ = 0;
};

// Builds an anchored expression with one capture group per non-fixed part and returns the names in
// group order. With path options, "/books/:id" gives ^\/books(?:\/([^\/]+?))$ with names {"id"}.
std::pair<std::string, std::vector<std::string>> generate_regexp(const std::vector<Part>& parts,
                                                                 const Options& options) {
  std::string r = "^";
  std::vector<std::string> names;
  for (auto& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None)
        r += escape_regexp_string(part.value);
      else
        r += "(?:" + escape_regexp_string(part.value) + ")" + std::string(modifier_string(part.modifier));
      continue;
    }
    names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::SegmentWildcard)
      value = segment_wildcard_regexp(options);
    else if (part.type == PartType::FullWildcard)
      value = FULL_WILDCARD_REGEXP;
    std::string mod(modifier_string(part.modifier));
    if (part.prefix.empty() && part.suffix.empty()) {
      if (part.modifier == Modifier::None || part.modifier == Modifier::Optional)
        r += "(" + value + ")" + mod;
      else
        r += "((?:" + value + ")" + mod + ")";
      continue;
    }
    std::string pre = escape_regexp_string(part.prefix), suf = escape_regexp_string(part.suffix);
    if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
      r += "(?:" + pre + "(" + value + ")" + suf + ")" + mod;
      continue;
    }
    // All repetitions share one capture joined by suffix and prefix: ":p+" in a path matches
    // "/a/b/c" and captures "a/b/c".
    r += "(?:" + pre + "((?:" + value + ")(?:" + suf + pre + "(?:" + value + "))*)" + suf + ")";
    if (part.modifier == Modifier::ZeroOrMore) r += "?";
  }
  r += "$";
  return {r, names};
}

// Prints the parts back as pattern text that parses to the same parts, adding braces and escapes
// only where plain text would read differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  std::u32string buf;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += "{" + escape_pattern_string(part.value) + "}" + std::string(modifier_string(part.modifier));
      continue;
    }
    // Names from unnamed groups start with a digit and are never printed.
    bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard followed directly by text that could continue the name, or by an
    // unnamed group, needs braces: {:a}b would otherwise print as ":ab" and read back as one name.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard && part.modifier == Modifier::None &&
        next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        auto first = first_code_point(next->value, buf);
        needs_grouping = !first.empty() && is_valid_name_code_point(first[0], false);
      } else {
        needs_grouping = is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // Without braces, text ending in the options prefix would be read back as the part's prefix.
    // Text "/" followed by :id prints as "/{:id}", not "/:id".
    if (!needs_grouping && part.prefix.empty() && prev && prev->type == PartType::FixedText &&
        !options.prefix.empty() && !prev->value.empty() && prev->value.ends_with(options.prefix))
      needs_grouping = true;
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard prints as "*" except right after a plain group part, where "*"
      // would read as that part's modifier; there it prints as "(.*)".
      if (!custom_name && (!prev || prev->type == PartType::FixedText || prev->modifier != Modifier::None ||
                           needs_grouping || !part.prefix.empty()))
        result += "*";
      else
        result += "(" + std::string(FULL_WILDCARD_REGEXP) + ")";
    }
    // A suffix that starts with a name character gets a backslash, so that suffix "x" after name a
    // prints "{:a\x}" and not a longer name.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty()) {
      auto first = first_code_point(part.suffix, buf);
      if (!first.empty() && is_valid_name_code_point(first[0], false)) result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += std::string(modifier_string(part.modifier));
  }
  return result;
}

struct Component {
  std::string pattern_string;
  // Absent for the two shapes below.
  std::optional<EcmaRegexp> regexp;
  std::vector<std::string> group_names;
  bool has_regexp_groups = false;
  // Shapes that need no regular expression: the whole component is fixed
  // text, or a single "*". These cover every pattern the program itself
  // uses.
  std::optional<std::string> exact;
  bool match_all = false;
};

// The encoder and options come from the component; compilation fails through PatternError, with
// the input named in the message.
Component compile_component(std::string_view input, EncodingCallback encode, const Options& options) {
  auto parts = PatternParser(input, options, encode).parse();
  auto [regexp_string, names] = generate_regexp(parts, options);
  Component c;
  c.has_regexp_groups =
      std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.type == PartType::Regexp; });
  // The whole expression is checked, as the standard compiles it, even when
  // one of the shapes below makes it unnecessary for matching.
  auto regexp = EcmaRegexp::compile(regexp_string);
  if (!regexp) fail("pattern \"" + std::string(input) + "\": " + regexp.error());
  // Only the generated groups capture: the tokenizer lets no capturing
  // group into a regexp group, and the translation refuses named ones.
  if (regexp->group_count() != names.size())
    fail("pattern \"" + std::string(input) + "\": capturing groups in regular expressions are not supported");
  c.group_names = std::move(names);
  c.pattern_string = generate_pattern_string(parts, options);
  // Fixed text without modifiers matches by comparing strings; its text is the concatenation of
  // the canonicalised values, so "/books" gives exact "/books".
  if (std::all_of(parts.begin(), parts.end(),
                  [](const Part& p) { return p.type == PartType::FixedText && p.modifier == Modifier::None; })) {
    std::string text;
    for (auto& p : parts) text += p.value;
    c.exact = std::move(text);
  } else if (parts.size() == 1 && parts[0].type == PartType::FullWildcard && parts[0].modifier == Modifier::None &&
             parts[0].prefix.empty() && parts[0].suffix.empty()) {
    c.match_all = true;
  } else {
    c.regexp = std::move(*regexp);
  }
  return c;
}

// An exact match reports no groups. match_all reports one group holding the whole input under the
// part's name, "0" for an unnamed "*". A regexp match reports its groups in generated order, each
// absent when it took no part.
std::optional<UrlPatternComponentResult> exec_component(const Component& c, const std::string& input) {
  UrlPatternComponentResult r;
  r.input = input;
  if (c.exact) {
    if (input != *c.exact) return std::nullopt;
    return r;
  }
  if (c.match_all) {
    r.groups.emplace_back(c.group_names.at(0), input);
    return r;
  }
  std::vector<std::optional<std::string>> groups;
  if (!c.regexp->full_match(input, groups)) return std::nullopt;
  for (std::size_t i = 0; i < c.group_names.size(); ++i) r.groups.emplace_back(c.group_names[i], std::move(groups[i]));
  return r;
}

// True when the protocol pattern accepts any of the six special schemes: "http" and "*" do, "data"
// does not.
bool matches_special_scheme(const Component& protocol) {
  for (auto& [scheme, port] : SPECIAL_SCHEMES)
    if (exec_component(protocol, std::string(scheme))) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Constructor strings

class ConstructorStringParser {
 public:
  // Lax tokenizing, so text that is not valid pattern syntax still splits into components;
  // compiling the protocol may throw, and the other components fail later when compiled.
  explicit ConstructorStringParser(std::string_view input)
      : input_(decode_utf8(input)), tokens_(tokenize(input_, false)) {}

  // Walks the tokens once and switches state at delimiters outside brace groups; change_state
  // stores the text since component_start_ for the state it leaves. Rewinds restart a state from
  // component_start_: Init rewinds on ':' to read a protocol, and Authority rewinds to Username on
  // '@' or to Hostname on an end of authority.
  UrlPatternInit parse() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokType::End) {
        // With no protocol ':' in the text, everything is read again from the start as a pathname,
        // or as a search or hash when it begins with '?' or '#'. "/a/:id" sets only the pathname.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix())
            change_state(State::Hash, 1);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else
            change_state(State::Pathname, 0);
          index_ += increment_;
          continue;
        }
        // An authority that reaches the end without '@' or a delimiter is read again as the host.
        if (state_ == State::Authority) {
          rewind_and_set(State::Hostname);
          index_ += increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Delimiters inside brace groups never switch state; the closing brace decrements the depth
      // and then falls through to the switch, where it matches no character.
      if (tokens_[index_].type == TokType::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokType::Close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          if (is_char(index_, ':')) rewind_and_set(State::Protocol);
          break;
        case State::Protocol:
          if (is_char(index_, ':')) {
            compute_protocol_matches_special_scheme();
            State next = State::Pathname;
            std::size_t skip = 1;
            // "//" after the ':' is skipped along with it into the authority. A special protocol
            // goes to the authority even without slashes, so "https:example.com" has host
            // "example.com".
            if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_is_special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          if (is_char(index_, '@'))
            rewind_and_set(State::Username);
          else if (is_char(index_, '/') || is_search_prefix() || is_hash_prefix())
            rewind_and_set(State::Hostname);
          break;
        case State::Username:
          if (is_char(index_, ':'))
            change_state(State::Password, 1);
          else if (is_char(index_, '@'))
            change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_char(index_, '@')) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          if (is_char(index_, '['))
            ++ipv6_depth_;
          else if (is_char(index_, ']'))
            --ipv6_depth_;
          else if (is_char(index_, ':') && ipv6_depth_ == 0)
            change_state(State::Port, 1);
          else if (is_char(index_, '/'))
            change_state(State::Pathname, 0);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_char(index_, '/'))
            change_state(State::Pathname, 0);
          else if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix())
            change_state(State::Search, 1);
          else if (is_hash_prefix())
            change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      index_ += increment_;
    }
    // A host without a port gets an empty port, so the port matches only the default and not "*".
    if (result_[UrlComponent::Hostname] && !result_[UrlComponent::Port]) result_[UrlComponent::Port] = "";
    return std::move(result_);
  }

 private:
  enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

  static std::optional<UrlComponent> component_of(State s) {
    switch (s) {
      case State::Protocol:
        return UrlComponent::Protocol;
      case State::Username:
        return UrlComponent::Username;
      case State::Password:
        return UrlComponent::Password;
      case State::Hostname:
        return UrlComponent::Hostname;
      case State::Port:
        return UrlComponent::Port;
      case State::Pathname:
        return UrlComponent::Pathname;
      case State::Search:
        return UrlComponent::Search;
      case State::Hash:
        return UrlComponent::Hash;
      default:
        return std::nullopt;
    }
  }
  static bool among(State s, std::initializer_list<State> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
  }

  void change_state(State new_state, std::size_t skip) {
    if (auto c = component_of(state_)) result_[*c] = make_component_string();
    if (state_ != State::Init && new_state != State::Done) {
      if (among(state_, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          among(new_state, {State::Port, State::Pathname, State::Search, State::Hash}) &&
          !result_[UrlComponent::Hostname])
        result_[UrlComponent::Hostname] = "";
      if (among(state_,
                {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname, State::Port}) &&
          among(new_state, {State::Search, State::Hash}) && !result_[UrlComponent::Pathname])
        result_[UrlComponent::Pathname] = protocol_is_special_ ? "/" : "";
      if (among(state_, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                         State::Port, State::Pathname}) &&
          new_state == State::Hash && !result_[UrlComponent::Search])
        result_[UrlComponent::Search] = "";
    }
    state_ = new_state;
    index_ += skip;
    component_start_ = index_;
    // increment_ 0 keeps the loop from skipping the first token of the new component.
    increment_ = 0;
  }
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }
  // Any index past the end reads as the End token, so look-ahead such as index_ + 2 cannot
  // overrun.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  // Name and Regexp tokens never count, so the ':' of ":id" is never a protocol delimiter.
  bool is_char(std::size_t i, char32_t value) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokType::Char || t.type == TokType::EscapedChar || t.type == TokType::InvalidChar;
  }
  // A '?' modifier token counts as the search delimiter unless it follows a part it could modify:
  // "/a?b" starts a search, while ":id?" is an optional name.
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    const Token& t = tokens_[index_];
    if (t.value != U"?") return false;
    if (index_ == 0) return true;
    auto prev = safe_token(index_ - 1).type;
    return !(prev == TokType::Name || prev == TokType::Regexp || prev == TokType::Close || prev == TokType::Asterisk);
  }
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  // Slices the original code points by token index, so the component text keeps its backslashes
  // and braces as written.
  std::string make_component_string() const {
    const Token& t = tokens_[index_];
    std::size_t start = safe_token(component_start_).index;
    return encode_utf8(std::u32string_view(input_).substr(start, t.index - start));
  }
  // The protocol text is compiled on its own to decide whether a missing pathname defaults to "/"
  // and whether a protocol without "//" still has an authority.
  void compute_protocol_matches_special_scheme() {
    auto c = compile_component(make_component_string(), canonicalize_protocol, DEFAULT_OPTIONS);
    if (matches_special_scheme(c)) protocol_is_special_ = true;
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_is_special_ = false;
  State state_ = State::Init;
};

// Absolute means starting with '/', an escaped "\/" or a group opening "{/".
bool is_absolute_pathname(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (s.size() < 2) return false;
  return (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

std::string strip_prefix_char(const std::string& s, char c) { return (!s.empty() && s[0] == c) ? s.substr(1) : s; }

// Fills in what the init leaves open from its base URL, as pattern text.
UrlPatternInit process_init(const UrlPatternInit& init) {
  using C = UrlComponent;
  // A component comes from the base only when neither it nor any earlier one in the order
  // protocol, hostname, port, pathname, search, hash is given. Giving a pathname keeps protocol,
  // hostname and port from the base and leaves search and hash unset, so they become "*" later.
  // Username and password never come from the base.
  UrlPatternInit result;
  std::optional<ParsedUrl> base;
  auto has = [&](std::initializer_list<C> cs) {
    return std::any_of(cs.begin(), cs.end(), [&](C c) { return init[c].has_value(); });
  };
  if (init.base_url) {
    base = parse_url_for_match(*init.base_url, std::nullopt);
    if (!base) fail("invalid base URL \"" + *init.base_url + "\"");
    // Base values are escaped so that characters such as '?' or ':' in them stay literal text.
    if (!init[C::Protocol]) result[C::Protocol] = escape_pattern_string(base->scheme);
    if (!has({C::Protocol, C::Hostname})) result[C::Hostname] = escape_pattern_string(base->host);
    if (!has({C::Protocol, C::Hostname, C::Port})) result[C::Port] = base->port;
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname})) result[C::Pathname] = escape_pattern_string(base->path);
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search}))
      result[C::Search] = escape_pattern_string(base->query.value_or(""));
    if (!has({C::Protocol, C::Hostname, C::Port, C::Pathname, C::Search, C::Hash}))
      result[C::Hash] = escape_pattern_string(base->fragment.value_or(""));
  }
  if (init[C::Protocol]) {
    std::string p = *init[C::Protocol];
    // "https:" is accepted as "https".
    if (p.ends_with(':')) p.pop_back();
    result[C::Protocol] = p;
  }
  for (C c : {C::Username, C::Password, C::Hostname, C::Port})
    if (init[c]) result[c] = *init[c];
  if (init[C::Pathname]) {
    std::string path = *init[C::Pathname];
    if (base && !base->opaque_path && !is_absolute_pathname(path)) {
      std::string base_path = escape_pattern_string(base->path);
      // A relative pathname is resolved against the base's directory: base "/a/b" with "c" gives
      // "/a/c".
      if (auto slash = base_path.rfind('/'); slash != std::string::npos) path = base_path.substr(0, slash + 1) + path;
    }
    result[C::Pathname] = path;
  }
  if (init[C::Search]) result[C::Search] = strip_prefix_char(*init[C::Search], '?');
  if (init[C::Hash]) result[C::Hash] = strip_prefix_char(*init[C::Hash], '#');
  return result;
}

bool is_ipv6_hostname_pattern(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

struct UrlPattern::Impl {
  std::array<Component, N_COMPONENTS> components;
};

std::expected<UrlPatternInit, std::string> UrlPattern::parse_constructor_string(std::string_view input) {
  try {
    return ConstructorStringParser(input).parse();
  } catch (const PatternError& e) {
    return std::unexpected(e.text);
  }
}

std::expected<UrlPattern, std::string> UrlPattern::create(std::string_view input,
                                                          std::optional<std::string_view> base_url) {
  auto init = parse_constructor_string(input);
  if (!init) return std::unexpected(init.error());
  // A pattern with no protocol is relative and needs a base to inherit one.
  if (!base_url && !(*init)[UrlComponent::Protocol])
    return std::unexpected("pattern \"" + std::string(input) + "\" is relative and has no base URL");
  if (base_url) init->base_url = std::string(*base_url);
  return create(*init);
}

std::expected<UrlPattern, std::string> UrlPattern::create(const UrlPatternInit& init) {
  using C = UrlComponent;
  try {
    UrlPatternInit p = process_init(init);
    // Every component left unset matches anything.
    for (auto& c : p.components)
      if (!c) c = "*";
    if (is_special_scheme(*p[C::Protocol]) && *p[C::Port] == default_port(*p[C::Protocol])) p[C::Port] = "";
    auto impl = std::make_shared<Impl>();
    auto& comp = impl->components;
    comp[idx(C::Protocol)] = compile_component(*p[C::Protocol], canonicalize_protocol, DEFAULT_OPTIONS);
    comp[idx(C::Username)] = compile_component(*p[C::Username], canonicalize_userinfo, DEFAULT_OPTIONS);
    comp[idx(C::Password)] = compile_component(*p[C::Password], canonicalize_userinfo, DEFAULT_OPTIONS);
    // A bracketed host pattern, possibly behind '{' or '\\', uses the IPv6 canonicaliser.
    comp[idx(C::Hostname)] = is_ipv6_hostname_pattern(*p[C::Hostname])
                                 ? compile_component(*p[C::Hostname], canonicalize_ipv6_hostname, HOSTNAME_OPTIONS)
                                 : compile_component(*p[C::Hostname], canonicalize_hostname, HOSTNAME_OPTIONS);
    comp[idx(C::Port)] = compile_component(*p[C::Port], canonicalize_port, DEFAULT_OPTIONS);
    // Pathnames get path options and dot-segment handling only when the protocol pattern can match
    // a special scheme.
    comp[idx(C::Pathname)] = matches_special_scheme(comp[idx(C::Protocol)])
                                 ? compile_component(*p[C::Pathname], canonicalize_pathname, PATHNAME_OPTIONS)
                                 : compile_component(*p[C::Pathname], canonicalize_opaque_pathname, DEFAULT_OPTIONS);
    comp[idx(C::Search)] = compile_component(*p[C::Search], canonicalize_search, DEFAULT_OPTIONS);
    comp[idx(C::Hash)] = compile_component(*p[C::Hash], canonicalize_hash, DEFAULT_OPTIONS);
    return UrlPattern(std::move(impl));
  } catch (const PatternError& e) {
    return std::unexpected(e.text);
  }
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url, std::optional<std::string_view> base_url) const {
  std::optional<ParsedUrl> u;
  try {
    u = parse_url_for_match(url, base_url);
  } catch (const PatternError&) {
    return std::nullopt;
  }
  if (!u) return std::nullopt;
  std::array<std::string, N_COMPONENTS> inputs = {
      u->scheme, u->username, u->password, u->host, u->port, u->path, u->query.value_or(""), u->fragment.value_or("")};
  UrlPatternResult result;
  for (std::size_t i = 0; i < N_COMPONENTS; ++i) {
    auto r = exec_component(impl_->components[i], inputs[i]);
    // The first component that fails ends the match.
    if (!r) return std::nullopt;
    result.components[i] = std::move(*r);
  }
  return result;
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
  return exec(url, base_url).has_value();
}

const std::string& UrlPattern::pattern(UrlComponent c) const { return impl_->components[idx(c)].pattern_string; }

// True when any component holds an explicit regexp part; wildcards do not count.
bool UrlPattern::has_regexp_groups() const {
  return std::any_of(impl_->components.begin(), impl_->components.end(),
                     [](const Component& c) { return c.has_regexp_groups; });
}

}  // namespace solvane
