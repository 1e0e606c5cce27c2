#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/codec.hpp"
#include "testdata.hpp"

using namespace solvane;
using solvane::testing::load_testdata;

namespace {

TEST(Sha256, PkceS256VectorOfRfc7636) {
  const auto data = load_testdata("pkce.json");
  const auto octets = data["code_verifier_octets"].get<std::vector<std::uint8_t>>();
  const std::string verifier = data["code_verifier"];
  ASSERT_EQ(base64url_encode(octets), verifier);

  const auto digest = sha256(verifier);
  const auto expected = data["sha256_of_code_verifier_octets"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), expected);
  EXPECT_EQ(base64url_encode(digest), data["code_challenge"].get<std::string>());
}

TEST(Sha256, ByteAndTextFormsAgree) {
  const std::string text = "abc";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(sha256(text), sha256(bytes));
  // FIPS 180-2, appendix B.1.
  EXPECT_EQ(base64_encode(sha256(text)), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(SecureRandom, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{}, b{};
  secure_random(a);
  secure_random(b);
  EXPECT_NE(a, b);
  // Both halves written: 32 zero bytes in a row from a real source is not a
  // chance worth considering.
  const std::array<std::uint8_t, 32> zeros{};
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), a.begin()));
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), a.begin() + 32));
  secure_random(std::span<std::uint8_t>());  // nothing to fill is fine
}

}  // namespace
