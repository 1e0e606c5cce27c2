// The host name as the device label uses it.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "platform/linux/desktop.hpp"

namespace solvane::platform {
namespace {

// Traced through the cases: "box.example.org" keeps only the part before the first dot, "box."
// gives "box", and a name that is empty before its first dot, such as "" or ".example.org", gives
// no name at all.
TEST(HostName, CutsTheDomainAndRefusesUnusableNames) {
  struct Case {
    const char* full;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"box", "box"},     {"box.example.org", "box"},     {"Büro-PC.lan", "Büro-PC"},       {"box.", "box"},
      {"", std::nullopt}, {".example.org", std::nullopt}, {"b\xFF\xFEx.lan", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(short_host_name(c.full), c.expected);
  }
}

TEST(HostName, ReadsTheSystemsName) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // The nodename may carry a domain, so the expected value is that name put through
  // short_host_name.
  EXPECT_EQ(read_host_name(), short_host_name(u.nodename));
}

}  // namespace
}  // namespace solvane::platform
