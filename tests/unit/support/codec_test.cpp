#include "support/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testdata.hpp"

using namespace solvane;
using solvane::testing::load_testdata;

namespace {

TEST(Base64, Rfc4648Vectors) {
  const auto data = load_testdata("base64.json");
  ASSERT_FALSE(data["vectors"].empty());
  for (const auto& v : data["vectors"]) {
    const std::string input = v["input"];
    EXPECT_EQ(base64_encode(input), v["base64"].get<std::string>()) << input;
    EXPECT_EQ(base64url_encode(input), v["base64url_nopad"].get<std::string>()) << input;
  }
  ASSERT_FALSE(data["base64url_nopad_from_rfc7636"].empty());
  for (const auto& v : data["base64url_nopad_from_rfc7636"]) {
    const auto octets = v["octets"].get<std::vector<std::uint8_t>>();
    const auto& expected = v.contains("base64url_nopad") ? v["base64url_nopad"] : v["base64url"];
    EXPECT_EQ(base64url_encode(octets), expected.get<std::string>());
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoLettersAndPadding) {
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF, 0xFE};
  EXPECT_EQ(base64_encode(high), "+/+//g==");
  EXPECT_EQ(base64url_encode(high), "-_-__g");
}

TEST(Base64, InputLargerThanOneEncoderPassJoinsCleanly) {
  std::string input(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);
  // Base64 of a text split after a multiple of three bytes is the two
  // encodings joined; both halves here fit one encoder pass, the whole does not.
  const std::size_t cut = 3 * 1000 * 1001;
  const std::string_view all(input);
  const std::string expected = base64_encode(all.substr(0, cut)) + base64_encode(all.substr(cut));
  EXPECT_EQ(base64_encode(input), expected);
  std::string url = expected;
  while (url.back() == '=') url.pop_back();
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(base64url_encode(input), url);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {":/ #%", "%3A%2F%20%23%25"},
      {"registration rejected", "registration%20rejected"},
      {"MORVEK Solvane \u00b7 desk", "MORVEK%20Solvane%20%C2%B7%20desk"},
      {"http://127.0.0.1:41234/cb", "http%3A%2F%2F127.0.0.1%3A41234%2Fcb"},
      {"a+b=c&d?e", "a%2Bb%3Dc%26d%3Fe"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(PercentEncode, AgreesWithWhatwgUtf8Vectors) {
  // The vectors leave some ASCII punctuation as it is; this encoder escapes
  // every byte outside the unreserved set, so those are escaped here first.
  const auto data = load_testdata("percent-encoding.json");
  int checked = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const std::string whatwg = c["output"]["utf-8"];
    std::string expected;
    for (std::size_t i = 0; i < whatwg.size(); ++i) {
      if (whatwg[i] == '%') {
        expected += whatwg.substr(i, 3);
        i += 2;
      } else {
        expected += percent_encode(std::string(1, whatwg[i]));
      }
    }
    EXPECT_EQ(percent_encode(input), expected) << whatwg;
    EXPECT_EQ(percent_decode_lenient(percent_encode(input)), input);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(PercentDecodeLenient, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%zz%41", "%zzA"},
      {"%g1", "%g1"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"%C2%B7", "\u00b7"},
      {"%00%ff", std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lenient(c.in), c.out) << c.in;
}

TEST(Utf8, AcceptsWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\u00b7\u20ac\U0001F600\U0010FFFF", true},
      {std::string("a\0b", 3), true},
      {"\x80", false},              // continuation without a lead
      {"\xC2", false},              // cut short
      {"\xE2\x82", false},          // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x82\x82\xAC", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {"ok\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(IsBlank, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" ", true},
      {"\t\n\v\f\r ", true},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", true},
      {"a", false},
      {" \ttoken\u3000", false},
      // Invisible, but not white space.
      {"\u200b", false},
      {"\ufeff", false},
      {"\u180e", false},
      {" \xFF ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << ::testing::PrintToString(c.text);
}

}  // namespace
