#pragma once
// SHA-256 and the secure random source (OpenSSL libcrypto).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace solvane {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Fills `out` from the cryptographically secure generator (per thread, seeded
// from the operating system's entropy). Any thread. A generator that cannot
// deliver is not survivable for a program that makes keys with it: the call
// writes one line to standard error and aborts.
void secure_random(std::span<std::uint8_t> out);

}  // namespace solvane
