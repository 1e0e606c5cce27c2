#include "shell/asset_request.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace solvane::shell {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A small table with a page, a script, a picture and a nested page.
struct Table {
  std::map<std::string, std::string, std::less<>> entries{
      {"/index.html", "<!doctype html>sign-in"},
      {"/register.js", "register"},
      {"/morvek-solvane-icon.png", "png"},
      {"/docs/index.html", "docs"},
      {"/about.html", "about"},
      {"/with space.js", "spaced"},
  };
  std::vector<std::string> asked;
  AssetLookup lookup() {
    return [this](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
      asked.emplace_back(key);
      auto it = entries.find(key);
      if (it == entries.end()) return std::nullopt;
      return bytes(it->second);
    };
  }
};

struct Case {
  const char* url_path;
  const char* key;
  const char* mime;
};

TEST(AssetRequest, ServesTheEntryTheLookupOrderFinds) {
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"//index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/register.js", "/register.js", "text/javascript"},
      {"/morvek-solvane-icon.png", "/morvek-solvane-icon.png", "image/png"},
      {"/about", "/about.html", "text/html"},       // ".html" appended
      {"/docs/", "/docs/index.html", "text/html"},  // "/index.html" appended
      {"/with%20space.js", "/with space.js", "text/javascript"},
      {"/missing.png", "/index.html", "text/html"},  // last fallback
      {"/Index.html", "/index.html", "text/html"},   // keys are case-sensitive: falls back
      {"/%FF", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    Table t;
    auto r = resolve_asset_request(c.url_path, t.lookup());
    ASSERT_TRUE(r) << c.url_path;
    EXPECT_EQ(r->key, c.key) << c.url_path;
    EXPECT_EQ(r->mime_type, c.mime) << c.url_path;
    EXPECT_EQ(r->body, bytes(t.entries.at(c.key))) << c.url_path;
  }
}

TEST(AssetRequest, TriesEachFallbackInOrderThenFails) {
  Table t;
  t.entries.clear();
  EXPECT_FALSE(resolve_asset_request("/missing", t.lookup()));
  EXPECT_EQ(t.asked, (std::vector<std::string>{"/missing", "/missing.html", "/missing/index.html", "/index.html"}));
}

TEST(AssetRequest, PercentDecodingReplacesInvalidUtf8) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},                           // a cut sequence is one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_to_utf8(c.in), c.out) << c.in;
}

TEST(AssetRequest, LocalAssetUrlKeepsQueryAndFragment) {
  EXPECT_EQ(local_asset_url("index.html"), "solvane://localhost/index.html");
  EXPECT_EQ(local_asset_url("///index.html#error=sign-in%20failed"),
            "solvane://localhost/index.html#error=sign-in%20failed");
  EXPECT_EQ(local_asset_url("quarro/standalone?focus=decisions"),
            "solvane://localhost/quarro/standalone?focus=decisions");
  EXPECT_EQ(local_asset_url(""), "solvane://localhost/");
}

}  // namespace
}  // namespace solvane::shell
