#include "support/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using solvane::format_duration;

namespace {

struct Case {
  std::chrono::nanoseconds d;
  const char* text;
};

TEST(FormatDuration, PicksTheLargestUnitAndDropsTrailingZeros) {
  const Case cases[] = {
      {30s, "30s"},
      {3600s, "3600s"},
      {1s, "1s"},
      {2999500ms, "2999.5s"},
      {1s + 1ns, "1.000000001s"},
      {3000s - 1ns, "2999.999999999s"},
      {1s - 1ns, "999.999999ms"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {1ms - 1ns, "999.999\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {999ns, "999ns"},
      {1ns, "1ns"},
      // A quiet period that ends exactly now: a whole number of seconds.
      {0ns, "0s"},
      {-2s, "-2s"},
      {-250ms, "-250ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count() << "ns";
}

TEST(FormatDuration, ExtremesDoNotOverflow) {
  EXPECT_EQ(format_duration(std::chrono::nanoseconds::max()), "9223372036.854775807s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds::min()), "-9223372036.854775808s");
}

}  // namespace
