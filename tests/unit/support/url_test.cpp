#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testdata.hpp"

using solvane::parse_url;
using solvane::testing::load_testdata;

namespace {

struct KnownDifference {
  const char* input;
  const char* reason;
};

const KnownDifference kKnownDifferences[] = {
    {"http://example.com/foo/%2e", "libcurl removes only literal dot segments, not percent-encoded ones"},
    {"http://www/foo/%2E/html", "libcurl removes only literal dot segments, not percent-encoded ones"},
    {"https://example.com/aaa/bbb/%2e%2e?query", "libcurl removes only literal dot segments, not percent-encoded ones"},
    {"http://!\"$&'()*+,-.;=_`{}~/", "libcurl refuses punctuation in host names that the URL standard allows"},
    {"https://0x.0x.0", "libcurl does not read a bare 0x as the number zero in an IPv4 address"},
};

const KnownDifference* known_difference(const std::string& input) {
  for (const auto& d : kKnownDifferences)
    if (input == d.input) return &d;
  return nullptr;
}

// Whether the parse agrees with the standard's expectation for one case;
// `why` describes the first disagreement.
bool agrees(const nlohmann::json& c, std::string& why) {
  const auto url = parse_url(c["input"].get<std::string>());
  if (c.value("failure", false)) {
    if (url) why = "accepted as " + url->href;
    return !url;
  }
  if (!url) {
    why = "refused: " + url.error();
    return false;
  }
  const std::string port = url->port ? std::to_string(*url->port) : "";
  const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
  const std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
  const std::pair<std::string, std::string> fields[] = {
      {url->href, c["href"]}, {url->scheme + ":", c["protocol"]}, {url->host, c["hostname"]},
      {port, c["port"]},      {url->path, c["pathname"]},         {search, c["search"]},
      {hash, c["hash"]},
  };
  for (const auto& [got, want] : fields) {
    if (got != want) {
      why = "gave " + got + " for " + want;
      return false;
    }
  }
  return true;
}

TEST(ParseUrl, FollowsTheUrlStandardOnItsHttpCases) {
  const auto cases = load_testdata("url-http-subset.json");
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    std::string why;
    const bool ok = agrees(c, why);
    if (const auto* known = known_difference(input)) {
      // The list stays honest: a case that starts to agree leaves it.
      EXPECT_FALSE(ok) << "listed as a known difference but agrees: " << input << " (" << known->reason << ")";
    } else {
      EXPECT_TRUE(ok) << input << ": " << why;
    }
  }
}

TEST(ParseUrl, NormalisesWhatOriginsAreComparedOn) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
  };
  const Case cases[] = {
      {"HTTPS://Solvane.MORVEK.test/quarro", "https://solvane.morvek.test/quarro", "https://solvane.morvek.test"},
      {"https://solvane.morvek.test:443/framework", "https://solvane.morvek.test/framework",
       "https://solvane.morvek.test"},
      {"https://solvane.morvek.test:8443", "https://solvane.morvek.test:8443/", "https://solvane.morvek.test:8443"},
      {"http://127.0.0.1:5000/framework?x=1#y", "http://127.0.0.1:5000/framework?x=1#y", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://[0:0::1]:5000/", "http://[::1]:5000/", "http://[::1]:5000"},
      {"http://user:secret@localhost:5000/", "http://user:secret@localhost:5000/", "http://localhost:5000"},
      {"wss://h:443/", "wss://h/", "wss://h"},
      {"solvane://localhost/index.html#error=a%20b", "solvane://localhost/index.html#error=a%20b",
       "solvane://localhost"},
      {"SOLVANE://LocalHost/index.html", "solvane://localhost/index.html", "solvane://localhost"},
      {"  http://h/\n", "http://h/", "http://h"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
    EXPECT_TRUE(url->has_host()) << c.input;
  }
}

TEST(ParseUrl, KeepsAnEmptyQueryOrFragmentApartFromNone) {
  const auto bare = parse_url("https://h/x");
  const auto empty = parse_url("https://h/x?#");
  ASSERT_TRUE(bare && empty);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href, "https://h/x?#");
}

TEST(ParseUrl, UrlsWithoutAHostParseButSayHostless) {
  for (const char* input : {"about:blank", "data:text/html,hi", "file:///tmp/page.html"}) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_FALSE(url->has_host()) << input;
  }
  const auto blank = parse_url("about:blank");
  EXPECT_EQ(blank->scheme, "about");
  EXPECT_EQ(blank->href, "about:blank");
}

TEST(ParseUrl, FailuresAreDescribed) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"http://", "invalid URL: empty host"},        {"https://?q", "invalid URL: empty host"},
      {"http:/", "invalid URL: empty host"},         {"", "relative URL without a base"},
      {"/framework", "relative URL without a base"}, {"solvane.morvek.test/x", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input << " gave " << url->href;
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
  for (const char* input : {"http://h:65536/", "http://[::1%25lo]/", "http://a b/", "http://h:x/"}) {
    const auto url = parse_url(input);
    ASSERT_FALSE(url) << input << " gave " << url->href;
    EXPECT_TRUE(url.error().starts_with("invalid URL: ")) << url.error();
  }
  // libcurl hands back the host name together with the error of its
  // conversion to the ASCII form; the leak checker sees whether it is freed.
  const auto idn = parse_url("https://\xEF\xBF\xBD");
  ASSERT_FALSE(idn) << idn->href;
  EXPECT_EQ(idn.error(), "invalid URL: bad international host name");
}

}  // namespace
