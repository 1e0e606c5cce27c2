#include "support/backend_variable.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "auth/endpoints.hpp"
#include "support/url.hpp"
#include "unit/backend_bases.hpp"

namespace solvane {
namespace {

using testing::BACKEND_BASES;
using testing::BackendVariable;

TEST(BackendBase, OnlyAnHttpUrlWithAHostAndNeitherQueryNorFragmentCarriesPaths) {
  for (const auto& c : BACKEND_BASES) {
    SCOPED_TRACE(c.variable);
    BackendVariable v(c.variable);
    auto checked = check_backend_base(c.base);
    auto url = backend_url(c.base, "/framework");
    EXPECT_EQ(shown_backend_address(c.base), c.shown_base());
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.base + "/framework");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.refusal);
    }
  }
}

// The text may reach a terminal and the sign-in page: it names where the
// base came from, never its query, and shows control bytes escaped.
TEST(BackendBase, TheRefusalNamesTheSourceAndShowsTheBaseSafely) {
  const struct {
    std::optional<std::string> variable;
    std::string base, refusal;
  } cases[] = {
      {std::nullopt, "http://h.test/a?challenge=c#f",
       R"(backend address carries a query: "http://h.test/a" (base from the built-in origin))"},
      {"x", "http://h.test/a#f?b",
       R"(backend address carries a fragment: "http://h.test/a" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
      {"x", "\x1b]0;title\x07http:",
       R"(relative URL without a base: "%1B]0;title%07http:" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
      {"x", "", R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))"},
      {"x", "ftp://h.test",
       R"(scheme "ftp" is neither http nor https: "ftp://h.test" (base from )"
       R"(MORVEK_SOLVANE_BACKEND))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    BackendVariable v(c.variable);
    auto checked = check_backend_base(c.base);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.refusal);
  }
}

// How libcurl, which carries the requests, reads a URL: its host, or
// "refused".
std::string curl_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "refused";
  char* host = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "refused";
  std::string out(host);
  curl_free(host);
  return out;
}

// Whatever the check lets through, every place can use as written: the URL
// built on it for each of the backend's paths is the base and the path byte
// for byte, the parser writes it back unchanged, and libcurl finds in it the
// host that the parser finds.
TEST(BackendBase, AnAcceptedBaseIsReadAlikeByTheParserAndTheHttpClient) {
  std::vector<std::string> bases;
  for (const auto& c : BACKEND_BASES) bases.push_back(c.base);
  for (const char* more : {"http://h.test/a@b",
                           "http://[::1]:5000",
                           "http://[::FFFF:127.0.0.1]",
                           "http://h.test.",
                           "http://h_t.test",
                           "http://a,b.test",
                           "http://a!b.test",
                           "http://a%41.test",
                           "http://a\xEF\xBC\x8A"
                           "b.test",
                           "http://a\xEF\xBC\x8C"
                           "b.test",
                           "http://xn--bcher-kva.test",
                           "http://b\xC3\xBC"
                           "cher.test",
                           "http://0x7f.0.0.1",
                           "http://127.1",
                           "http://2130706433",
                           "http://h.test:65535",
                           "http://h.test:0",
                           "http://h.test:5000:6000",
                           "https://h.test:443",
                           "http://h.test/%7e",
                           "http://h.test/%zz",
                           "http://h.test/a%2e%2e/b",
                           "http://h.test/a b",
                           "http:h.test",
                           "http:\\\\h.test",
                           "http://h.test\\",
                           "http://h.test/\t",
                           "http://u:@h.test",
                           "http://:p@h.test",
                           "http://@h.test",
                           "http://h.test/a;b=c",
                           "http://h.test/a|b"})
    bases.push_back(more);
  int accepted = 0;
  for (const auto& base : bases) {
    if (!check_backend_base(base)) continue;
    ++accepted;
    for (const auto path :
         {endpoints::AUTHORIZE, endpoints::REGISTER_PAGE, endpoints::STANDALONE, endpoints::ATTENTION}) {
      SCOPED_TRACE(base + std::string(path));
      auto url = backend_url(base, path);
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, base + std::string(path));
      auto parsed = parse_http_url(*url);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->href, *url);
      EXPECT_TRUE(parsed->username.empty() && parsed->password.empty());
      EXPECT_EQ(curl_host(*url), parsed->host);
    }
  }
  EXPECT_GE(accepted, 8);
}

// Lines leave out what any reader could take for user information, and the
// query and fragment, and say when user information was left out.
TEST(BackendBase, AnAddressIsShownWithoutUserInformationQueryOrFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pw@h.test/x?pw#pw", "http://h.test/x (user information left out)"},
      {"http://h.test/a@pw", "http://h.test/a@pw"},
      {"http://u:pw@h:1\\@evil.test/p", "http://evil.test/p (user information left out)"},
      {"http:\\\\u:pw@h.test", "h.test (user information left out)"},
      // Without slashes after it, "http" or "alice" may be read as a scheme
      // or, as libcurl and address bars read it, as a user name.
      {"http:u:pw@h.test", "h.test (user information left out)"},
      {"alice:secret@h.test", "h.test (user information left out)"},
      {"alice:secret@h.test/x:/y@z", "h.test/x:/y@z (user information left out)"},
      {"\x1b[2Ju:pw@h.test", "h.test (user information left out)"},
      // Found where the parser finds it, whatever stands before the scheme.
      {"\t http://u:pw@h.test", "%09 http://h.test (user information left out)"},
      {"<http://u:pw@h.test>", "<http://h.test> (user information left out)"},
      {"h\nttp:\t//u:pw@h.test/x", "h%0Attp:%09//h.test/x (user information left out)"},
      {"http://u:p\tw@h.test", "http://h.test (user information left out)"},
      {"https://h.test", "https://h.test"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(shown_backend_address(address), shown);
  }
}

}  // namespace
}  // namespace solvane
