#include "checks.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "support/codec.hpp"
#include "support/crypto.hpp"

namespace solvane::devbackend {

namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decimal without sign or leading zeros, within [1, 65535].
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  secure_random(buffer);
  return base64url_encode(buffer);
}

std::string pkce_s256(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

bool is_pkce_verifier(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_base64url_char(c) || c == '.' || c == '~'; });
}

bool is_s256_challenge(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

std::optional<std::uint16_t> loopback_redirect_port(std::string_view redirect) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  constexpr std::string_view suffix = "/cb";
  if (redirect.size() <= prefix.size() + suffix.size() || !redirect.starts_with(prefix) ||
      !redirect.ends_with(suffix)) {
    return std::nullopt;
  }
  return parse_port(redirect.substr(prefix.size(), redirect.size() - prefix.size() - suffix.size()));
}

bool is_loopback_peer(std::string_view address) {
  if (address == "::1") return true;
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  return address.starts_with("127.");
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<HttpOrigin, std::string> parse_http_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  auto bad = [&] { return std::unexpected("not an origin of the form http://HOST:PORT: " + std::string(origin)); };
  if (!origin.starts_with(scheme)) return bad();
  std::string_view rest = origin.substr(scheme.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  auto port = parse_port(rest.substr(colon + 1));
  if (!port) return bad();
  return HttpOrigin{std::string(rest.substr(0, colon)), *port};
}

}  // namespace solvane::devbackend
