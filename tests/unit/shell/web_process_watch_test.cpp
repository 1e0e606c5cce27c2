#include "shell/web_process_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solvane::shell {
namespace {

using namespace std::chrono_literals;
using End = WebProcessEnd;

const std::string CRASHED = "web process of window main crashed; reloading";
const std::string MEMORY = "web process of window main exceeded its memory limit; reloading";
const std::string GIVE_UP = "web process of window main ended 3 times within 60s; no longer reloading";

TEST(WebProcessWatch, ReloadsUntilTheProcessHasDiedTooOftenWithinTheSpan) {
  struct Step {
    std::chrono::milliseconds at;  // since the window was made
    End why;
    bool reload;
    std::string line;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a crash", {{5s, End::crashed, true, CRASHED}}},
      {"the memory limit", {{5s, End::exceeded_memory_limit, true, MEMORY}}},
      {"ends asked for by the program are not counted",
       {{0s, End::ended_by_program, false, ""},
        {1s, End::ended_by_program, false, ""},
        {2s, End::crashed, true, CRASHED},
        {3s, End::ended_by_program, false, ""},
        {4s, End::crashed, true, CRASHED}}},
      {"three deaths of any kind within the span",
       {{0s, End::crashed, true, CRASHED},
        {1s, End::exceeded_memory_limit, true, MEMORY},
        {2s, End::crashed, false, GIVE_UP}}},
      {"the span's bound is within it",
       {{0s, End::crashed, true, CRASHED}, {30s, End::crashed, true, CRASHED}, {60s, End::crashed, false, GIVE_UP}}},
      {"just past the bound the first death no longer counts",
       {{0s, End::crashed, true, CRASHED}, {30s, End::crashed, true, CRASHED}, {60001ms, End::crashed, true, CRASHED}}},
      {"deaths spread out are always reloaded",
       {{0s, End::crashed, true, CRASHED},
        {40s, End::crashed, true, CRASHED},
        {80s, End::crashed, true, CRASHED},
        {120s, End::crashed, true, CRASHED},
        {160s, End::crashed, true, CRASHED}}},
      {"the span slides with the latest deaths",
       {{0s, End::crashed, true, CRASHED},
        {50s, End::crashed, true, CRASHED},
        {70s, End::crashed, true, CRASHED},
        {100s, End::crashed, false, GIVE_UP}}},
      // A navigation by the program brings up a new process after giving up;
      // while the limit is still reached its death is not reloaded either,
      // and once the span has passed reloading starts afresh.
      {"after giving up",
       {{0s, End::crashed, true, CRASHED},
        {1s, End::crashed, true, CRASHED},
        {2s, End::crashed, false, GIVE_UP},
        {30s, End::crashed, false, GIVE_UP},
        {31s, End::ended_by_program, false, ""},
        {200s, End::crashed, true, CRASHED},
        {201s, End::crashed, true, CRASHED}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = start;
    WebProcessWatch watch("main", [&] { return now; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      now = start + step.at;
      auto verdict = watch.ended(step.why);
      EXPECT_EQ(verdict.reload, step.reload);
      EXPECT_EQ(verdict.line, step.line);
    }
  }
}

TEST(WebProcessWatch, LineNamesTheWindowTheLimitAndTheSpan) {
  auto now = std::chrono::steady_clock::time_point{};
  WebProcessWatch watch(
      "review", [&] { return now; }, 2, 90s);
  EXPECT_EQ(watch.ended(End::crashed).line, "web process of window review crashed; reloading");
  now += 90s;
  auto verdict = watch.ended(End::exceeded_memory_limit);
  EXPECT_FALSE(verdict.reload);
  EXPECT_EQ(verdict.line, "web process of window review ended 2 times within 90s; no longer reloading");
}

}  // namespace
}  // namespace solvane::shell
