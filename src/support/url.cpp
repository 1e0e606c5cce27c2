#include "support/url.hpp"

#include <curl/curl.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "support/curl_url.hpp"

namespace solvane {

namespace {

struct SchemeDefault {
  std::string_view scheme;
  std::uint16_t port;
};
// Schemes that always have a host, with their default ports.
constexpr std::array<SchemeDefault, 5> kSpecial{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const SchemeDefault* special(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// ASCII only, whatever the process's locale says about other letters.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string escape_byte(unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[b >> 4], kHex[b & 0x0F]};
}

std::string describe(CURLUcode rc) {
  if (rc == CURLUE_NO_HOST) return "invalid URL: empty host";
  std::string text = curl_url_strerror(rc);
  if (!text.empty()) text[0] = lower(text[0]);
  return "invalid URL: " + text;
}

// Other control bytes than those parser_kept_bytes drops are escaped,
// because libcurl reads a C string and would stop at a NUL.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const std::size_t i : parser_kept_bytes(text)) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F)
      out += escape_byte(b);
    else
      out += text[i];
  }
  return out;
}

// The bytes that each part of a URL carries escaped, beyond controls and
// non-ASCII bytes; libcurl leaves them as written.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?^`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?^`{}/:;=@[\\]|";

std::string escape(std::string_view part, std::string_view set) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || set.find(c) != std::string_view::npos)
      out += escape_byte(b);
    else
      out += c;
  }
  return out;
}

}  // namespace

std::vector<std::size_t> parser_kept_bytes(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  std::vector<std::size_t> kept;
  kept.reserve(last - first);
  for (std::size_t i = first; i < last; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') kept.push_back(i);
  return kept;
}

std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

namespace {

// Which of "?" and "#" the text carries; libcurl forgets an empty query or
// fragment, the URL standard keeps it.
void mark_query_and_fragment(std::string_view rest, bool& has_query, bool& has_fragment) {
  const auto hash = rest.find('#');
  has_fragment = hash != std::string_view::npos;
  has_query = rest.substr(0, hash).find('?') != std::string_view::npos;
}

// A URL such as "about:blank" or "mailto:a@b": a scheme and an opaque path.
Url opaque(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

std::string serialise(const Url& url, bool hierarchical) {
  std::string out = url.scheme + ":";
  if (hierarchical) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// Whether the last label of a host name (ignoring one trailing dot) is a
// number, which makes the whole host an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x") || last.starts_with("0X")) {
    last.remove_prefix(2);
    return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return last.find_first_not_of("0123456789") == std::string_view::npos;
}

// Four decimal numbers 0-255 without leading zeros: libcurl's form of every
// IPv4 address it recognised.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 3 || label.find_first_not_of("0123456789") != std::string_view::npos ||
        (label.size() > 1 && label[0] == '0') || std::stoi(std::string(label)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The host, decoded by libcurl, then checked against what a host may not
// carry and lower-cased; an international name becomes its ASCII form.
std::expected<std::string, std::string> host_of(CURLU* h, bool may_be_empty) {
  const auto raw = curl_url_part(h, CURLUPART_HOST);
  if (!raw || raw->empty()) {
    if (may_be_empty) return std::string();
    return std::unexpected(describe(CURLUE_NO_HOST));
  }
  if (raw->front() == '[') {
    if (curl_url_part(h, CURLUPART_ZONEID)) return std::unexpected("invalid URL: IPv6 zone identifier");
    return lower(*raw);
  }
  std::string host = *raw;
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // libcurl converts the name from the thread's locale encoding: make that
    // UTF-8 for this one call, whatever the process's locale is.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
    auto converted = curl_url_part(h, CURLUPART_HOST, CURLU_PUNYCODE);
    if (utf8) {
      uselocale(previous);
      freelocale(utf8);
    }
    if (!converted) return std::unexpected("invalid URL: bad international host name");
    host = std::move(*converted);
    // Characters that the conversion drops (a soft hyphen) can leave nothing.
    if (host.empty()) return std::unexpected(describe(CURLUE_NO_HOST));
  }
  host = lower(host);
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::unexpected("invalid URL: forbidden character in host");
  }
  if (ends_in_number(host) && !is_dotted_quad(host)) return std::unexpected("invalid URL: bad IPv4 address");
  return host;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

void backslashes_as_slashes(std::string& text) {
  const auto end = text.find_first_of("?#");
  for (std::size_t i = 0; i < text.size() && i < end; ++i)
    if (text[i] == '\\') text[i] = '/';
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  std::string input = clean(text);
  const std::size_t scheme_len = scheme_length(input);
  if (scheme_len == 0) return std::unexpected("relative URL without a base");
  std::string scheme = lower(std::string_view(input).substr(0, scheme_len));
  std::string rest = input.substr(scheme_len + 1);
  const SchemeDefault* known = special(scheme);

  if (known) {
    // A special scheme reads "\" as "/" up to the query, and any run of
    // slashes after the scheme as the start of the authority.
    backslashes_as_slashes(rest);
    rest.erase(0, rest.find_first_not_of('/'));
    rest.insert(0, "//");
  } else if (!rest.starts_with("//")) {
    Url url = opaque(std::move(scheme), rest);
    url.href = serialise(url, false);
    return url;
  }

  bool has_query = false, has_fragment = false;
  mark_query_and_fragment(rest, has_query, has_fragment);

  const CurlUrlHandle h = make_curl_url();
  if (!h) return std::unexpected("invalid URL: out of memory");
  const std::string full = scheme + ":" + rest;
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK)
    return std::unexpected(describe(rc));

  Url url;
  url.scheme = std::move(scheme);
  // A file URL names the local machine with an empty host.
  auto host = host_of(h.get(), url.scheme == "file");
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  url.username = escape(curl_url_part(h.get(), CURLUPART_USER).value_or(""), kUserinfoSet);
  url.password = escape(curl_url_part(h.get(), CURLUPART_PASSWORD).value_or(""), kUserinfoSet);
  if (auto port = curl_url_part(h.get(), CURLUPART_PORT)) {
    // libcurl has already checked that it is a number in range.
    const auto value = static_cast<std::uint16_t>(std::stoul(*port));
    if (!known || value != known->port) url.port = value;
  }
  url.path = escape(curl_url_part(h.get(), CURLUPART_PATH).value_or(""), kPathSet);
  if (known && url.path.empty()) url.path = "/";
  if (has_query)
    url.query =
        escape(curl_url_part(h.get(), CURLUPART_QUERY).value_or(""), known ? kQuerySet : kQuerySet.substr(0, 5));
  if (has_fragment) url.fragment = escape(curl_url_part(h.get(), CURLUPART_FRAGMENT).value_or(""), kFragmentSet);
  url.href = serialise(url, true);
  return url;
}

std::expected<Url, std::string> parse_http_url(std::string_view text) {
  auto url = parse_url(text);
  if (url && url->scheme != "http" && url->scheme != "https") {
    return std::unexpected("scheme \"" + url->scheme + "\" is neither http nor https");
  }
  return url;
}

}  // namespace solvane
