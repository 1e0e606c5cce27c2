#include "support/url_pattern.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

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

}  // namespace
}  // namespace solvane
