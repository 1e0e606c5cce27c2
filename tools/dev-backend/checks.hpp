#pragma once
// Small pure helpers of the development backend: the checks it applies to what
// browsers and clients send, and the secrets it makes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::devbackend {

// Text made safe for HTML element content and quoted attribute values.
std::string html_escape(std::string_view text);

// `bytes` bytes from the secure random source, base64url-encoded.
std::string random_token(std::size_t bytes = 32);

// The S256 transformation: base64url(SHA-256(ASCII(verifier))).
std::string pkce_s256(std::string_view verifier);

// 43 to 128 characters of A-Z a-z 0-9 "-" "." "_" "~".
bool is_pkce_verifier(std::string_view text);

// The shape of an S256 challenge: 43 base64url characters.
bool is_s256_challenge(std::string_view text);

// The port of a redirect that is exactly "http://127.0.0.1:PORT/cb" with PORT
// in 1..65535 written without leading zeros; nothing for any other text.
std::optional<std::uint16_t> loopback_redirect_port(std::string_view redirect);

// True for a peer address on the loopback interface (IPv4 127/8, ::1, and
// IPv4-mapped loopback).
bool is_loopback_peer(std::string_view address);

// Comparison whose time does not depend on where two equal-length texts differ.
bool same_secret(std::string_view a, std::string_view b);

// "http://HOST:PORT" split into its host and port.
struct HttpOrigin {
  std::string host;
  std::uint16_t port = 0;
};
std::expected<HttpOrigin, std::string> parse_http_origin(std::string_view origin);

}  // namespace solvane::devbackend
