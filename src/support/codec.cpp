/*
 * Provides base64 and base64url encoding on top of OpenSSL's EVP_EncodeBlock, percent-encoding and
 * lenient percent-decoding of bytes, and a strict UTF-8 decoder behind the validity and blankness
 * checks. base64url_encode reuses the padded encoder, then drops its padding and swaps two
 * alphabet characters. is_valid_utf8 and is_blank both walk the text one decode_utf8 sequence at a
 * time, so a malformed sequence ends either walk with false.
 */
#include "support/codec.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace solvane {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encode_padded(std::span<const std::uint8_t> bytes) {
  // Four output characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
  // characters, padding included.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // EVP_EncodeBlock takes an int length: feed it whole groups of three bytes
  // so that the chunks join without padding in between. Each call also writes
  // a terminating NUL, which lands on the next chunk or on the string's own
  // terminator.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  char* dst = out.data();
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kChunk);
    // EVP_EncodeBlock returns the number of characters it wrote, so dst moves to where the next
    // chunk's output starts.
    dst += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), bytes.data(), static_cast<int>(n));
    bytes = bytes.subspan(n);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The White_Space property of the Unicode Character Database.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_padded(bytes); }
std::string base64_encode(std::string_view bytes) { return encode_padded(as_bytes(bytes)); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = encode_padded(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // With the padding gone, swapping "+" and "/" for "-" and "_" turns the standard alphabet into
  // the URL-safe one.
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

void append_percent_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first, then low: byte 0x2F gives "%2F".
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string percent_encode(std::string_view utf8) {
  std::string out;
  // Reserves for the worst case, in which every byte becomes three characters.
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hexadecimal; "%4" at the end or "%zz" is copied through
    // unchanged, one byte at a time.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // High digit times 16 plus low digit: "%2f" gives 0x2F.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0] unchecked, so the caller must pass a non-empty text.
  const unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length and the smallest code point that length may carry, so an
  // overlong form such as C0 80 fails the min check below.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails before any continuation byte is read.
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Lead bytes F5 to F7 pass the length test but decode above U+10FFFF and fail here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t len = 0;
    if (!decode_utf8(bytes, len)) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

bool is_blank(std::string_view utf8) {
  // Trimming both ends leaves nothing exactly when every character is white
  // space.
  while (!utf8.empty()) {
    std::size_t len = 0;
    const auto cp = decode_utf8(utf8, len);
    // A byte that does not decode counts as content, so the text is not blank.
    if (!cp || !is_white_space(*cp)) return false;
    utf8.remove_prefix(len);
  }
  return true;
}

}  // namespace solvane
