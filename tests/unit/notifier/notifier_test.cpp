/*
 * Tests notify_pending_reviews and the quiet period set by notifier_quiet_for and ended by
 * notifier_resume. The quiet deadline is process-wide state behind init_quiet_until's lock, so
 * SetUp resumes to clear it and then clears the log of the resume line. Tests move the services
 * clock forward and read shown notifications back from the app's notification record. A
 * notification is shown only for a nonzero total with no pending deadline, and a deadline found to
 * have passed is cleared during that notify call.
 */
#include "notifier/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fakes.hpp"

using namespace std::chrono_literals;

namespace solvane {
namespace {

using Shown = std::vector<std::pair<std::string, std::string>>;

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_resume();  // QUIET_UNTIL lives for the process
    log.clear();
  }
  ~Notifier() override { app->stop_runtime(); }
  void notify(std::uint64_t total) { notify_pending_reviews(app, total); }
  Shown shown() const { return app->notifications_.shown(); }
  // Copies the deadline out under the lock, which is released before the next call.
  QuietDeadline deadline() { return *init_quiet_until().lock(); }

  fakes::FakeServices services;
  fakes::LogCapture log;
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
};

TEST_F(Notifier, AnnouncesTheTotalWithTitleAndBody) {
  struct Case {
    std::uint64_t total;
    const char* body;
  };
  // The body keeps "need" for one item too, and the uint64 maximum is printed in full.
  const Case cases[] = {
      {1, "1 item need your review. Open Solvane to decide."},
      {2, "2 items need your review. Open Solvane to decide."},
      {18446744073709551615u, "18446744073709551615 items need your review. Open Solvane to decide."},
  };
  Shown expected;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    notify(c.total);
    expected.emplace_back("MORVEK Solvane", c.body);
    lines.push_back("[solvane-notifier] notification sent total=" + std::to_string(c.total));
  }
  EXPECT_EQ(shown(), expected);
  EXPECT_EQ(log.lines(), lines);
}

// Zero returns before the quiet check: even with an hour of quiet pending it writes no
// "suppressed" line.
TEST_F(Notifier, TotalZeroDoesNothing) {
  notify(0);
  notifier_quiet_for(1h);
  log.clear();
  notify(0);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Notifier, QuietHourSuppressesUntilItEndsThenClearsTheDeadline) {
  notifier_quiet_for(3600s);
  // 600.5 s into the 3600 s period, so the suppression line reports 3600 - 600.5 = 2999.5 s
  // remaining.
  services.clock->advance(10min + 500ms);
  notify(4);
  EXPECT_TRUE(shown().empty());

  services.clock->advance(50min);  // 0.5 s past the end of the hour
  // At 3600.5 s the deadline is still stored; only the next notify finds it past, sends and clears
  // it.
  ASSERT_TRUE(deadline().has_value());
  notify(4);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_FALSE(deadline().has_value());

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[solvane-notifier] quiet notifications for 3600s",
                             "[solvane-notifier] notification suppressed; quiet remaining 2999.5s",
                             "[solvane-notifier] notification sent total=4",
                         }));
}

// Quiet at 10:00 and again at 10:30 ends at 11:30, not 11:00 or 12:00; so 11:29 is suppressed and
// 11:31 is shown. A later 10 s period likewise replaces a pending hour outright.
TEST_F(Notifier, QuietAgainRestartsThePeriodRatherThanExtendingIt) {
  notifier_quiet_for(1h);  // 10:00
  services.clock->advance(30min);
  notifier_quiet_for(1h);  // 10:30: now ends at 11:30
  services.clock->advance(59min);
  notify(1);
  EXPECT_TRUE(shown().empty());
  services.clock->advance(2min);
  notify(1);
  EXPECT_EQ(shown().size(), 1u);

  notifier_quiet_for(1h);
  notifier_quiet_for(10s);  // a shorter period replaces the longer one
  services.clock->advance(11s);
  notify(1);
  EXPECT_EQ(shown().size(), 2u);
}

// The deadline itself is still inside the period: at exactly one hour the notification is
// suppressed, one nanosecond later it is shown.
TEST_F(Notifier, TheLastInstantOfTheQuietPeriodStillSuppresses) {
  notifier_quiet_for(1h);
  services.clock->advance(1h);
  notify(1);
  EXPECT_TRUE(shown().empty());
  services.clock->advance(1ns);
  notify(1);
  EXPECT_EQ(shown().size(), 1u);
}

// Resume logs its line even when no quiet period is pending.
TEST_F(Notifier, ResumeEndsTheQuietPeriodAndAlwaysSaysSo) {
  notifier_resume();
  notifier_quiet_for(1h);
  notifier_resume();
  notify(3);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[solvane-notifier] notifications resumed",
                             "[solvane-notifier] quiet notifications for 3600s",
                             "[solvane-notifier] notifications resumed",
                             "[solvane-notifier] notification sent total=3",
                         }));
}

// The failure is logged with the error text; the failed notification is not sent again, so the
// second call produces a single "sent" line.
TEST_F(Notifier, RefusedNotificationIsLoggedAndNotRetried) {
  app->notifications_.failures.fail_next("show", "service unknown");
  notify(2);
  notify(2);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[solvane-notifier] notification failed: service unknown",
                             "[solvane-notifier] notification sent total=2",
                         }));
}

// After a holder of the quiet lock exits by throwing, every use of the lock logs "quiet state lock
// poisoned": notify still sends despite the hour set earlier, while resume and quiet_for change
// nothing. EXPECT_EXIT runs this in a child, and the child's exit code is 0 only when the log and
// the count of shown notifications match.
TEST_F(Notifier, PoisonedQuietStateNeverSilencesAndNeverChanges) {
  // Poisoning lasts for the process, so it happens in a child process.
  auto poison_then_use = [this] {
    notifier_quiet_for(1h);
    try {
      auto held = init_quiet_until().lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    log.clear();
    notify(5);
    notifier_resume();
    notifier_quiet_for(2h);
    const std::vector<std::string> expected{
        "[solvane-notifier] quiet state lock poisoned",
        "[solvane-notifier] notification sent total=5",
        "[solvane-notifier] quiet state lock poisoned",
        "[solvane-notifier] quiet state lock poisoned",
    };
    std::exit(log.lines() == expected && shown().size() == 1 ? 0 : 1);
  };
  EXPECT_EXIT(poison_then_use(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvane
