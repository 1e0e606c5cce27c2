/*
 * Turns the path of a local asset URL into a served asset. The path is percent-decoded into valid
 * UTF-8, reduced to a table key, and tried under a fixed series of candidate keys through the
 * caller's lookup; whatever is found gets a MIME type from its extension. The helpers in the
 * anonymous namespace serve only this path, and local_asset_url builds the opposite direction, a
 * URL from an application path.
 */
#include "shell/asset_request.hpp"

#include <array>
#include <utility>

#include "shell/local_assets.hpp"
#include "support/log.hpp"

namespace solvane::shell {

namespace {

// -1 marks a non-hex digit, which makes percent_decode_to_utf8 keep the '%' as a literal byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at s[i] when it is well formed,
// otherwise 0 and `skip` set to the length of its maximal valid prefix (at
// least 1), so each broken sequence becomes exactly one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  skip = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the second byte: after E0 it must be at least A0 and after F0 at least 90
  // (no overlong forms), and after F4 at most 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the string is broken; skip then covers the bytes checked so
    // far, so a trailing "E2 82" yields skip 2 and a single U+FFFD.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    skip = k + 1;
  }
  return need + 1;
}

std::optional<AssetResponse> found(std::string key, std::vector<std::uint8_t> body) {
  AssetResponse r;
  r.mime_type = std::string(mime_type_for(key));
  r.key = std::move(key);
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string percent_decode_to_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so a trailing "%4" or a "%zz" is copied through
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]);
      const int l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 1;
    const std::size_t n = utf8_sequence(bytes, i, skip);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += skip;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string asset_key_for(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // Using <= lets the segment after the last '/' be read; empty segments and "." are dropped, so
  // "a//./b/" gives "/a/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  const auto slash = key.rfind('/');
  // Only the last segment is searched for a dot, so a dot in a directory name never picks the
  // type.
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // The extension is lowercased first, so "LOGO.PNG" still maps to image/png.
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : types) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> resolve_asset_request(std::string_view url_path, const AssetLookup& lookup) {
  std::string_view raw = url_path;
  // The slash is stripped before decoding, so an encoded "%2F" at the end survives as part of the
  // path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_to_utf8(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // For "docs" this tries "/docs", then "/docs.html", then "/docs/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    auto key = asset_key_for(candidate);
    if (auto body = lookup(key)) return found(std::move(key), std::move(*body));
  }
  // Any path that matches nothing is answered with "/index.html" whenever that key exists.
  if (auto body = lookup("/index.html")) return found("/index.html", std::move(*body));
  logf("solvane", "asset not found: {}", path);
  return std::nullopt;
}

std::string local_asset_url(std::string_view app_path) {
  while (!app_path.empty() && app_path.front() == '/') app_path.remove_prefix(1);
  std::string url(LOCAL_ASSET_PREFIX);
  url += app_path;
  return url;
}

}  // namespace solvane::shell
