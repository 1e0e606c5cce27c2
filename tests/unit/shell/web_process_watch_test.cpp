#include "shell/web_process_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace solvane::shell {
namespace {

using namespace std::chrono_literals;
using End = WebProcessEnd;

const std::string CRASHED = "web process of window main crashed; reloading";
const std::string MEMORY = "web process of window main exceeded its memory limit; reloading";
const std::string LIMIT = "web process of window main ended 3 times within 60s; reloading in 30s";
std::string crashed_wait(const char* wait) {
  return "web process of window main crashed; reloading in " + std::string(wait);
}

// One step of a window's life: a death, or (start) a new web process that
// the window started after a wait or by loading its page before the wait ran
// out.
struct Step {
  std::chrono::milliseconds at;  // since the window was made
  End why = End::crashed;
  // nullopt: no reload; otherwise the wait before it (zero: at once).
  std::optional<std::chrono::seconds> reload;
  std::string line;
  bool start = false;
};

Step death(std::chrono::milliseconds at, End why, std::optional<std::chrono::seconds> reload, std::string line) {
  return {at, why, reload, std::move(line)};
}
Step crash(std::chrono::milliseconds at, std::optional<std::chrono::seconds> reload, std::string line) {
  return death(at, End::crashed, reload, std::move(line));
}
Step start(std::chrono::milliseconds at) { return {at, End::crashed, std::nullopt, "", true}; }

TEST(WebProcessWatch, ReloadsAtOnceThenAfterGrowingWaitsWhileTheProcessKeepsDying) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a crash", {crash(5s, 0s, CRASHED)}},
      {"the memory limit", {death(5s, End::exceeded_memory_limit, 0s, MEMORY)}},
      {"ends asked for by the program are not counted",
       {death(0s, End::ended_by_program, std::nullopt, ""), death(1s, End::ended_by_program, std::nullopt, ""),
        crash(2s, 0s, CRASHED), death(3s, End::ended_by_program, std::nullopt, ""), crash(4s, 0s, CRASHED)}},
      {"three deaths of any kind within the span wait 30s",
       {crash(0s, 0s, CRASHED), death(1s, End::exceeded_memory_limit, 0s, MEMORY), crash(2s, 30s, LIMIT)}},
      {"the span's bound is within it", {crash(0s, 0s, CRASHED), crash(30s, 0s, CRASHED), crash(60s, 30s, LIMIT)}},
      {"just past the bound the first death no longer counts",
       {crash(0s, 0s, CRASHED), crash(30s, 0s, CRASHED), crash(60001ms, 0s, CRASHED)}},
      {"deaths spread out are always reloaded at once",
       {crash(0s, 0s, CRASHED), crash(40s, 0s, CRASHED), crash(80s, 0s, CRASHED), crash(120s, 0s, CRASHED),
        crash(160s, 0s, CRASHED)}},
      {"the span slides with the latest deaths",
       {crash(0s, 0s, CRASHED), crash(50s, 0s, CRASHED), crash(70s, 0s, CRASHED), crash(100s, 30s, LIMIT)}},
      // Each reload after a wait that dies again within the span doubles
      // the wait, up to ten minutes.
      {"the wait doubles while the process keeps dying",
       {crash(0s, 0s, CRASHED), crash(1s, 0s, CRASHED), crash(2s, 30s, LIMIT), start(32s),
        crash(33s, 60s, crashed_wait("60s")), start(93s),
        death(94s, End::exceeded_memory_limit, 120s,
              "web process of window main exceeded its memory limit; reloading in 120s"),
        start(214s), crash(215s, 240s, crashed_wait("240s")), start(455s), crash(456s, 480s, crashed_wait("480s")),
        start(936s), crash(937s, 600s, crashed_wait("600s")), start(1537s), crash(1538s, 600s, crashed_wait("600s"))}},
      // A page loaded before the wait ran out (a summon, a navigation) is
      // a start like the one at the end of the wait.
      {"an early start counts as the process's start",
       {crash(0s, 0s, CRASHED), crash(1s, 0s, CRASHED), crash(2s, 30s, LIMIT), start(5s),
        crash(64s, 60s, crashed_wait("60s"))}},
      // A process that outlives the span after its start was healthy: the
      // next death is counted afresh, and three more are needed for a wait.
      {"a process that lives past the span ends the waiting",
       {crash(0s, 0s, CRASHED), crash(1s, 0s, CRASHED), crash(2s, 30s, LIMIT), start(32s),
        crash(33s, 60s, crashed_wait("60s")), start(93s), crash(153001ms, 0s, CRASHED), crash(154s, 0s, CRASHED),
        crash(155s, 30s, LIMIT), start(185s), crash(186s, 60s, crashed_wait("60s"))}},
      {"a start and an end by the program do not reset the wait",
       {crash(0s, 0s, CRASHED), crash(1s, 0s, CRASHED), crash(2s, 30s, LIMIT), start(10s),
        death(11s, End::ended_by_program, std::nullopt, ""), start(12s), crash(13s, 60s, crashed_wait("60s"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto epoch = std::chrono::steady_clock::time_point{} + 1000h;
    auto now = epoch;
    WebProcessWatch watch("main", [&] { return now; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      now = epoch + step.at;
      if (step.start) {
        watch.started();
        continue;
      }
      auto verdict = watch.ended(step.why);
      EXPECT_EQ(verdict.reload, step.reload.has_value());
      if (step.reload) {
        EXPECT_EQ(verdict.wait, std::chrono::steady_clock::duration(*step.reload));
      }
      EXPECT_EQ(verdict.line, step.line);
    }
  }
}

TEST(WebProcessWatch, LineNamesTheWindowTheLimitTheSpanAndTheWait) {
  auto now = std::chrono::steady_clock::time_point{};
  WebProcessWatch watch(
      "review", [&] { return now; }, 2, 90s, 5s, 7s);
  EXPECT_EQ(watch.ended(End::crashed).line, "web process of window review crashed; reloading");
  now += 90s;
  auto verdict = watch.ended(End::exceeded_memory_limit);
  EXPECT_EQ(verdict.wait, std::chrono::steady_clock::duration(5s));
  EXPECT_EQ(verdict.line, "web process of window review ended 2 times within 90s; reloading in 5s");
  watch.started();
  verdict = watch.ended(End::crashed);
  EXPECT_EQ(verdict.wait, std::chrono::steady_clock::duration(7s));
  EXPECT_EQ(verdict.line, "web process of window review crashed; reloading in 7s");
}

}  // namespace
}  // namespace solvane::shell
