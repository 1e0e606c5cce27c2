/*
 * Computes SHA-256 through OpenSSL's EVP_Digest and draws random bytes through RAND_bytes. Any
 * failure in either library becomes a logged line and an abort instead of a returned error, so
 * callers only ever get complete results.
 */
#include "support/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "support/log.hpp"

namespace solvane {

namespace {
[[noreturn]] void fatal(std::string_view what) {
  log_line("solvane", what);
  std::abort();
}
}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // The returned length is checked as well as the status, so a short digest aborts instead of
  // leaving zeros in the array.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
    fatal("sha-256 failed");
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void secure_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a larger request is filled in chunks of at most INT_MAX
    // bytes.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fatal("secure random source failed");
    out = out.subspan(n);
  }
}

}  // namespace solvane
