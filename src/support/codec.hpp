#pragma once
// Byte codecs: base64 (RFC 4648 section 4, padded), base64url (section 5,
// unpadded), percent-encoding over UTF-8 bytes, and two UTF-8 predicates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace solvane {

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Standard alphabet ("+" and "/") with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Every byte other than A-Z a-z 0-9 "-" "." "_" "~" becomes "%XX" with
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view utf8);
// Appends "%XX" for `byte`, with upper-case hexadecimal digits.
void append_percent_escape(std::string& out, unsigned char byte);
// "%" followed by two hexadecimal digits of either case becomes that byte; a
// "%" without two hexadecimal digits after it stays as it is, and so does "+".
// The result may be any bytes: check it with is_valid_utf8 when it matters.
std::string percent_decode_lenient(std::string_view text);

// Decodes one well-formed UTF-8 sequence at the front of `s` (not empty);
// nothing when the front is not one. `len` receives its length.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& len);
// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// True when nothing is left once every Unicode White_Space character is
// trimmed from both ends. Bytes that are not UTF-8 count as content.
bool is_blank(std::string_view utf8);

}  // namespace solvane
