/*
 * Table tests for parse_attention_response, which turns a body into counts (names to unsigned
 * 64-bit values) and an optional attention_version. Accepted bodies are an object with optional
 * members counts and attention_version, or an array [counts, version] whose trailing elements may
 * be left off; any other member must be well-formed and is then dropped. Each Case gives a body
 * and either the expected result or nullopt for rejection, and expect_outcomes checks them in
 * turn. Files of the external test suite under SOLVANE_TESTDATA_DIR are run both as whole bodies
 * and as the value of an extra member.
 */
#include "poller/attention.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>

namespace solvane {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

struct Accepted {
  Counts counts;
  std::optional<std::string> version;
};

struct Case {
  const char* name;
  std::string body;
  // When empty the body must be rejected; the error text itself is not checked.
  std::optional<Accepted> outcome;  // none: rejected
};

// Writes every opener before every closer, e.g. ("[", "]", 2) gives "[[]]"; each level adds one to
// the nesting depth.
std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

const Accepted kEmpty{};

// Object rules shown below: a null version counts as absent but null counts is rejected; either
// member appearing twice is rejected, even as two nulls, while a repeated key inside counts keeps
// the later value and a repeated extra member is fine. Member names are compared after escapes are
// decoded and with case, so "Counts" is an extra member whose string value is never read as a
// count.
std::vector<Case> cases() {
  using namespace std::string_literals;
  // Counts accept only plain digits from 0 to 2^64-1: no sign (not even -0), fraction, exponent,
  // leading zero or quoted number. Only space, tab, CR and LF count as whitespace, and any other
  // trailing byte, NUL included, is rejected; the s literals keep the NUL inside the string.
  // Depth: the outer object plus 126 arrays is 127 levels and accepted, one more is rejected.
  return {
      // The object and its two members.
      {"empty object", "{}", kEmpty},
      {"counts and version", R"({"counts":{"a":1,"b":2},"attention_version":"x"})",
       Accepted{{{"a", 1}, {"b", 2}}, "x"}},
      {"members in any order", R"({"attention_version":"v","counts":{}})", Accepted{{}, "v"}},
      {"empty version is a version", R"({"attention_version":""})", Accepted{{}, ""}},
      {"version escapes decoded", R"({"attention_version":"a\"\u00e9\n"})", Accepted{{}, "a\"\xC3\xA9\n"}},
      {"null version is none", R"({"attention_version":null})", kEmpty},
      {"null counts", R"({"counts":null})", std::nullopt},
      {"member name escapes decoded", R"({"c\u006funts":{"k":7}})", Accepted{{{"k", 7}}, {}}},
      {"member names compared with case", R"({"Counts":{"k":"x"}})", kEmpty},
      {"two counts members", R"({"counts":{},"counts":{}})", std::nullopt},
      {"two version members", R"({"attention_version":"a","attention_version":"a"})", std::nullopt},
      {"two null version members", R"({"attention_version":null,"attention_version":null})", std::nullopt},
      {"later duplicate count wins", R"({"counts":{"a":1,"a":2}})", Accepted{{{"a", 2}}, {}}},
      {"version as number", R"({"attention_version":3})", std::nullopt},
      {"version as object", R"({"attention_version":{}})", std::nullopt},
      {"counts as array", R"({"counts":[1]})", std::nullopt},
      {"counts as string", R"({"counts":"{}"})", std::nullopt},
      // Count values.
      {"largest count", R"({"counts":{"a":18446744073709551615}})", Accepted{{{"a", 18446744073709551615u}}, {}}},
      {"zero count", R"({"counts":{"a":0}})", Accepted{{{"a", 0}}, {}}},
      {"count beyond 2^64-1", R"({"counts":{"a":18446744073709551616}})", std::nullopt},
      {"negative count", R"({"counts":{"a":-1}})", std::nullopt},
      {"minus zero count", R"({"counts":{"a":-0}})", std::nullopt},
      {"count with fraction", R"({"counts":{"a":1.0}})", std::nullopt},
      {"count with exponent", R"({"counts":{"a":1e2}})", std::nullopt},
      {"count as string", R"({"counts":{"a":"1"}})", std::nullopt},
      {"count as true", R"({"counts":{"a":true}})", std::nullopt},
      {"count as null", R"({"counts":{"a":null}})", std::nullopt},
      {"count as object", R"({"counts":{"a":{}}})", std::nullopt},
      {"count as array", R"({"counts":{"a":[]}})", std::nullopt},
      {"count with leading zero", R"({"counts":{"a":01}})", std::nullopt},
      // Other members: read, checked, dropped.
      {"extra nested member ignored", R"({"x":[{"y":[1,-2.5e3,null,true,"s"]},{}],"counts":{"a":3}})",
       Accepted{{{"a", 3}}, {}}},
      {"extra member must be well-formed", R"({"x":[1,}],"counts":{}})", std::nullopt},
      {"extra member with a bad escape", R"({"x":"\q"})", std::nullopt},
      {"extra member repeated", R"({"x":1,"x":2})", kEmpty},
      // Whitespace, trailing bytes, byte-order mark.
      {"whitespace between tokens", " \t\r\n{ \"counts\" :\n{ \"a\" : 1 } }\n", Accepted{{{"a", 1}}, {}}},
      {"trailing line feed", "{}\n", kEmpty},
      {"trailing letter", "{}x", std::nullopt},
      {"second object", "{}{}", std::nullopt},
      {"trailing comma", "{},", std::nullopt},
      {"trailing NUL", "{}\0"s, std::nullopt},
      {"NUL then more", "{}\0{\"x"s, std::nullopt},
      {"form feed is not whitespace", "\f{}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      // Not an object.
      {"empty body", "", std::nullopt},
      {"whitespace only", " \n", std::nullopt},
      {"top-level string", R"("x")", std::nullopt},
      {"top-level number", "3", std::nullopt},
      {"top-level true", "true", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"html", "<html><body>Sign in</body></html>", std::nullopt},
      {"truncated", R"({"counts":{"a":1)", std::nullopt},
      // The array form: [counts, version], either missing from the end.
      {"empty array", "[]", kEmpty},
      {"array with counts", R"([{"a":4}])", Accepted{{{"a", 4}}, {}}},
      {"array with counts and version", R"([{"a":4},"v"])", Accepted{{{"a", 4}}, "v"}},
      {"array with null version", R"([{},null])", kEmpty},
      {"array with null counts", "[null]", std::nullopt},
      {"array with a third element", R"([{},"v",1])", std::nullopt},
      {"array with version first", R"(["v"])", std::nullopt},
      // Depth: the object is level 1, at most 127 levels.
      {"127 levels", R"({"x":)" + nested("[", "]", 126) + "}", kEmpty},
      {"128 levels", R"({"x":)" + nested("[", "]", 127) + "}", std::nullopt},
      {"128 levels of objects", R"({"x":)" + nested(R"({"y":)", "}", 126) + "{}" + "}", std::nullopt},
  };
}

// An ASSERT here returns from this helper, so the first acceptance mismatch skips the remaining
// cases; its message is the parser's error or "accepted".
void expect_outcomes(std::span<const Case> table) {
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = parse_attention_response(c.body);
    ASSERT_EQ(got.has_value(), c.outcome.has_value()) << (got ? "accepted" : got.error());
    // A rejection that was expected needs no further checks.
    if (!got) continue;
    EXPECT_EQ(got->counts, c.outcome->counts);
    EXPECT_EQ(got->attention_version, c.outcome->version);
  }
}

TEST(AttentionReader, BodiesAndOutcomes) { expect_outcomes(cases()); }

TEST(AttentionReader, WrongKindNamesTheExpectedRecord) {
  auto got = parse_attention_response("null");
  ASSERT_FALSE(got.has_value());
  // The error for a body of the wrong kind contains the text returned by
  // describe_attention_response.
  EXPECT_NE(got.error().find(describe_attention_response()), std::string::npos) << got.error();
  EXPECT_EQ(describe_attention_response(), "struct AttentionResponse");
}

// A discarded member only has to be well-formed: a number in it is accepted
// whatever its magnitude, while every place that keeps a value rejects the
// same numbers as before.
TEST(AttentionReader, NumbersOfAnyMagnitude) {
  // digits400 is 10^399 written out in full; huge_exponent has an exponent of 600 nines. Both are
  // far beyond any 64-bit or double range, and accepted only where the value is dropped. A
  // malformed exponent such as "1e" is still rejected even inside a dropped member.
  const std::string digits400 = "1" + std::string(399, '0');
  const std::string huge_exponent = "0.4e" + std::string(600, '9');
  const Case magnitude_cases[] = {
      {"1e400 discarded", R"({"counts":{"a":2},"attention_version":"v","meta":1e400})", Accepted{{{"a", 2}}, "v"}},
      {"-1e400 discarded", R"({"meta":-1e400,"counts":{"a":2}})", Accepted{{{"a", 2}}, {}}},
      {"400-digit integer discarded", R"({"meta":)" + digits400 + R"(,"counts":{"a":2}})", Accepted{{{"a", 2}}, {}}},
      {"400-digit negative integer discarded", R"({"meta":-)" + digits400 + "}", kEmpty},
      {"huge exponent discarded", R"({"meta":)" + huge_exponent + "}", kEmpty},
      {"underflow discarded", R"({"meta":1e-400})", kEmpty},
      {"deep inside a discarded member", R"({"meta":[{"x":[1E+400,-1e400]},1e400],"counts":{"a":2}})",
       Accepted{{{"a", 2}}, {}}},
      {"count 1e400", R"({"counts":{"a":1e400}})", std::nullopt},
      {"count -1e400", R"({"counts":{"a":-1e400}})", std::nullopt},
      {"count of 400 digits", R"({"counts":{"a":)" + digits400 + "}}", std::nullopt},
      {"version 1e400", R"({"attention_version":1e400})", std::nullopt},
      {"counts 1e400", R"({"counts":1e400})", std::nullopt},
      {"top-level 1e400", "1e400", std::nullopt},
      {"array form with 1e400 counts", "[1e400]", std::nullopt},
      {"array form with 1e400 third", R"([{},"v",1e400])", std::nullopt},
      {"malformed exponent discarded", R"({"meta":1e})", std::nullopt},
      {"trailing bytes after 1e400", R"({"meta":1e400}x)", std::nullopt},
  };
  expect_outcomes(magnitude_cases);
}

// The external suite: every n_ file is rejected as a body and as the value of
// an extra member; every y_ file is accepted as the value of an extra member.
std::string read_file(const std::filesystem::path& p) {
  // Binary mode passes every byte, including CR and invalid UTF-8, to the parser unchanged.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// n_ files must be rejected both as a body and wrapped; y_ files are tested only wrapped, since a
// valid document need not be this record; other prefixes are skipped here. The closing thresholds
// make a missing or wrong directory fail instead of passing with no checks.
TEST(AttentionReader, JsonTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(SOLVANE_TESTDATA_DIR) / "JSONTestSuite";
  int accepted = 0, rejected = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    SCOPED_TRACE(name);
    // The file's text becomes the extra member's value, closed by the outer brace.
    const std::string wrapped = R"({"counts":{},"extra":)" + text + "}";
    if (name.starts_with("n_")) {
      EXPECT_FALSE(parse_attention_response(text).has_value());
      EXPECT_FALSE(parse_attention_response(wrapped).has_value());
      ++rejected;
    } else if (name.starts_with("y_")) {
      auto got = parse_attention_response(wrapped);
      EXPECT_TRUE(got.has_value()) << got.error();
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 120);
}

// The suite's i_ files leave the outcome to the reader. As the value of an
// extra member: every number, whatever its magnitude, is accepted; text that
// is not UTF-8 (invalid sequences, UTF-16), an escaped lone surrogate (no
// UTF-8 text decodes from it), a byte-order mark in the middle and nesting
// beyond 127 levels are rejected.
TEST(AttentionReader, JsonTestSuiteImplementationDefined) {
  // Every i_ file found must be listed here, and the count check at the end requires every listed
  // file to be found, so a file added to or missing from the suite fails the test.
  const std::map<std::string, bool> accepted_as_member = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", true},
      {"i_number_neg_int_huge_exp.json", true},
      {"i_number_pos_double_huge_exp.json", true},
      {"i_number_real_neg_overflow.json", true},
      {"i_number_real_pos_overflow.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  const std::filesystem::path dir = std::filesystem::path(SOLVANE_TESTDATA_DIR) / "JSONTestSuite";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("i_")) continue;
    SCOPED_TRACE(name);
    const auto expected = accepted_as_member.find(name);
    ASSERT_NE(expected, accepted_as_member.end()) << "no expected outcome for this file";
    ++seen;
    auto got = parse_attention_response(R"({"counts":{"a":2},"extra":)" + read_file(entry.path()) + "}");
    EXPECT_EQ(got.has_value(), expected->second) << (got ? "accepted" : got.error());
    if (got) {
      // When the wrapping is accepted, the counts beside the extra member are still read
      // correctly.
      EXPECT_EQ(got->counts, (Counts{{"a", 2}}));
    }
  }
  EXPECT_EQ(seen, accepted_as_member.size());
}

}  // namespace
}  // namespace solvane
