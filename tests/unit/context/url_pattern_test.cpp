#include "support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace solvane {
namespace {

using nlohmann::json;

// The data file keeps lone UTF-16 surrogates in its escapes, which a JSON
// reader rejects; a URL pattern receives them as U+FFFD, so they are read
// that way.
std::string replace_lone_surrogates(std::string text) {
  static const std::regex pair(R"(\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2})");
  static const std::regex lone(R"(\\u[dD][89a-fA-F][0-9a-fA-F]{2})");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), lone); it != std::sregex_iterator(); ++it) {
    auto pos = static_cast<std::size_t>(it->position());
    if (pos < last) continue;
    std::string candidate = text.substr(pos, 12);
    out += text.substr(last, pos - last);
    if (std::regex_match(candidate, pair)) {
      out += candidate;
      last = pos + 12;
    } else {
      out += "\\ufffd";
      last = pos + 6;
    }
  }
  out += text.substr(last);
  return out;
}

json load_cases() {
  std::ifstream in(std::string(SOLVANE_TESTDATA_DIR) + "/urlpattern-subset.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(replace_lone_surrogates(ss.str()));
}

std::optional<std::string_view> second(const json& list, std::vector<std::string>& keep) {
  if (list.size() < 2) return std::nullopt;
  keep.push_back(list[1].get<std::string>());
  return keep.back();
}

// Cases where splitting the page URL with libcurl knowingly differs from the
// URL standard, by pattern text.
const std::map<std::string, std::string> KNOWN_DIFFERENCES = {};

TEST(UrlPatternData, ConstructorStringCasesMatchTheStandard) {
  json cases = load_cases();
  ASSERT_GT(cases.size(), 30u);
  int checked = 0;
  for (const auto& c : cases) {
    std::vector<std::string> keep;
    std::string pattern_text = c["pattern"][0].get<std::string>();
    SCOPED_TRACE("pattern " + c["pattern"].dump());
    if (KNOWN_DIFFERENCES.contains(pattern_text)) continue;
    auto base = second(c["pattern"], keep);
    auto pattern = UrlPattern::create(pattern_text, base);
    if (c["expected_obj"] == "error") {
      EXPECT_FALSE(pattern.has_value());
      ++checked;
      continue;
    }
    if (!pattern) {
      ADD_FAILURE() << pattern.error();
      continue;
    }

    std::set<std::string> exactly_empty;
    if (c.contains("exactly_empty_components"))
      for (auto& e : c["exactly_empty_components"]) exactly_empty.insert(e.get<std::string>());
    for (std::size_t i = 0; i < URL_COMPONENT_NAMES.size(); ++i) {
      std::string name(URL_COMPONENT_NAMES[i]);
      // With a base URL an unlisted component comes from the base, which the
      // data does not spell out.
      if (base && !c["expected_obj"].contains(name) && !exactly_empty.contains(name)) continue;
      std::string want = c["expected_obj"].contains(name) ? c["expected_obj"][name].get<std::string>()
                         : exactly_empty.contains(name)   ? ""
                                                          : "*";
      EXPECT_EQ(pattern->pattern(static_cast<UrlComponent>(i)), want) << name;
    }

    auto input_base = second(c["inputs"], keep);
    auto result = pattern->exec(c["inputs"][0].get<std::string>(), input_base);
    if (c["expected_match"].is_null()) {
      EXPECT_FALSE(result.has_value());
    } else if (!result) {
      ADD_FAILURE() << "no match";
    } else {
      for (auto& [name, want] : c["expected_match"].items()) {
        auto pos = std::find(URL_COMPONENT_NAMES.begin(), URL_COMPONENT_NAMES.end(), name);
        ASSERT_NE(pos, URL_COMPONENT_NAMES.end());
        const auto& got = (*result)[static_cast<UrlComponent>(pos - URL_COMPONENT_NAMES.begin())];
        EXPECT_EQ(got.input, want["input"].get<std::string>()) << name;
        std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
        std::map<std::string, std::optional<std::string>> want_groups;
        for (auto& [g, v] : want["groups"].items())
          want_groups[g] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
        EXPECT_EQ(got_groups, want_groups) << name;
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked + static_cast<int>(KNOWN_DIFFERENCES.size()), static_cast<int>(cases.size()));
}

// A chain of wildcards that fails to match cost a backtracking matcher time
// exponential in its length, and creating a pattern already matches its
// protocol against the special schemes.
TEST(UrlPatternMatching, LongWildcardChainsInTheProtocol) {
  const std::string stars(200, '*');
  for (const std::string& protocol : {stars, stars + "s"}) {
    SCOPED_TRACE(protocol.substr(protocol.size() - 2));
    UrlPatternInit init;
    init[UrlComponent::Protocol] = protocol;
    const auto pattern = UrlPattern::create(init);
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->pattern(UrlComponent::Protocol), protocol);
    EXPECT_TRUE(pattern->test("https://h/"));
    EXPECT_EQ(pattern->test("http://h/"), protocol.back() == '*');
  }
}

// The page URL comes from the page: a long path must neither overflow the
// stack nor take more than linear time, whatever the kind of group.
TEST(UrlPatternMatching, MegabytePathsAgainstEachKindOfGroup) {
  const std::string long_segment(1 << 20, 'a');
  struct Case {
    const char* pattern;
    std::string path;
    std::optional<std::pair<std::string, std::string>> group;  // nothing: no match
  };
  const Case cases[] = {
      {"https://h/:id", "/" + long_segment, {{"id", long_segment}}},
      {"https://h/:id", "/" + long_segment + "/b", std::nullopt},
      {"https://h/*", "/" + long_segment + "/b", {{"0", long_segment + "/b"}}},
      {"https://h/(a+)", "/" + long_segment, {{"0", long_segment}}},
      {"https://h/(a+)b", "/" + long_segment, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto pattern = UrlPattern::create(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    const auto result = pattern->exec("https://h" + c.path);
    ASSERT_EQ(result.has_value(), c.group.has_value());
    if (!result) continue;
    const auto& groups = (*result)[UrlComponent::Pathname].groups;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].first, c.group->first);
    EXPECT_TRUE(groups[0].second == c.group->second) << "group of " << groups[0].second.value_or("(none)").size();
  }
}

// Regular-expression groups keep the standard's (ECMAScript, Unicode mode)
// meaning: the first alternative that lets the whole match succeed wins,
// lazy quantifiers stay lazy, and classes mean what they mean there.
TEST(UrlPatternMatching, RegexpGroupsKeepTheirMeaning) {
  struct Case {
    const char* pattern;
    const char* path;
    std::vector<std::optional<std::string>> groups;  // empty: no match
  };
  const Case cases[] = {
      {"https://h/(\\d+)", "/123", {"123"}},
      {"https://h/(\\d+)", "/12a", {}},
      {"https://h/((?:a|ab)(?:c|bcd))(d*)", "/abcd", {"abcd", ""}},
      {"https://h/([a-c]{2,3}?)(.*)", "/abcabc", {"ab", "cabc"}},
      {"https://h/([\\w-]+)", "/a-b_C9", {"a-b_C9"}},
      {"https://h/(\\u0061+|\\x62)", "/aa", {"aa"}},
      {"https://h/(\\u{62})", "/b", {"b"}},
      {"https://h/([\\s\\S]+)", "/a.b%20", {"a.b%20"}},
      {"https://h/([]|a)", "/a", {"a"}},
      {"https://h/([^]+)", "/a/b", {"a/b"}},
      {"https://h/(\\D)(\\W)", "/a.", {"a", "."}},
      {"https://h/(\\W)", "/a", {}},
      {"https://h/x(a)?", "/x", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    const auto pattern = UrlPattern::create(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    const auto result = pattern->exec(std::string("https://h") + c.path);
    ASSERT_EQ(result.has_value(), !c.groups.empty());
    if (!result) continue;
    std::vector<std::optional<std::string>> got;
    for (const auto& [name, value] : (*result)[UrlComponent::Pathname].groups) got.push_back(value);
    EXPECT_EQ(got, c.groups);
  }
}

// What a matcher without backtracking cannot do fails when the pattern is
// made, with a text that says so; so does what the Unicode mode of
// ECMAScript rejects.
TEST(UrlPatternMatching, RegexpGroupsOutsideWhatCanBeMatchedAreRefused) {
  struct Case {
    const char* pattern;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {"https://h/((?=a)a)", "lookahead assertions in regular expressions are not supported"},
      {"https://h/((?!a).)", "lookahead assertions in regular expressions are not supported"},
      {"https://h/((?<=a)b)", "lookbehind assertions in regular expressions are not supported"},
      {"https://h/((?<!a)b)", "lookbehind assertions in regular expressions are not supported"},
      {"https://h/((?:a)\\1)", "backreferences in regular expressions are not supported"},
      {"https://h/((?<n>a))", "named groups in regular expressions are not supported"},
      {"https://h/(a{1001})", "repetition counts above 1000 in regular expressions are not supported"},
      {"https://h/(\\p{L})", "Unicode property escapes in regular expressions are not supported"},
      {"https://h/(a**)", "invalid regular expression"},
      {"https://h/(a{2,1})", "invalid regular expression"},
      {"https://h/(a{2)", "invalid regular expression"},
      {"https://h/(\\-)", "invalid regular expression"},
      {"https://h/(a])", "invalid regular expression"},
      {"https://h/([z-a])", "invalid regular expression"},
      {"https://h/([\\d-z])", "invalid regular expression"},
      {"https://h/(\\x6g)", "invalid regular expression"},
  };
  for (const auto& c : cases) {
    const auto pattern = UrlPattern::create(c.pattern);
    ASSERT_FALSE(pattern) << c.pattern;
    EXPECT_NE(pattern.error().find(c.error), std::string::npos) << c.pattern << ": " << pattern.error();
  }
}

// Component texts are UTF-8; a host name that is not matches no group
// rather than part of one.
TEST(UrlPatternMatching, HostNamesThatAreNotUtf8MatchNoGroup) {
  const auto pattern = UrlPattern::create("https://*.example/");
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_TRUE(pattern->test("https://bar.example/"));
  EXPECT_FALSE(pattern->test("https://b\xFFr.example/"));
}

}  // namespace
}  // namespace solvane
