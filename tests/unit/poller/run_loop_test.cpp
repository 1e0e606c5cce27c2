/*
 * Tests the attention poller in two layers: poll_attention_once against a table of scripted fake
 * HTTP replies, and run_attention_poller under virtual time. The single-poll tests check the
 * outcome kind, the version, the total, the one log line and the one request, including its URL
 * and its Authorization header. The PollerLoop fixture builds PollerHooks whose callbacks record
 * events into a shared timeline, read a scripted token and script tray failures. Its virtual_wait
 * replaces the loop's wait and advances the fake clock unless a wake is pending. POLL_WAKE and the
 * notifier's quiet state outlive each test, so SetUp drains both before a run.
 */
#include "poller/run_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fakes.hpp"
#include "notifier/notifier.hpp"
#include "poller/poller.hpp"
#include "support/log.hpp"
#include "unit/backend_bases.hpp"

using namespace std::chrono_literals;

namespace solvane {
namespace {

using Lines = std::vector<std::string>;

// Expected lines carry the same tag the poller or the notifier puts in front of its own lines, so
// tests can write the bare text.
std::string P(std::string_view s) { return "[solvane-poller] " + std::string(s); }
std::string N(std::string_view s) { return "[solvane-notifier] " + std::string(s); }

// Builds a reply body with the single count key "k" and adds attention_version only when one is
// given: body(3, "v1") gives {"counts":{"k":3},"attention_version":"v1"}, while body(0,
// std::nullopt) gives {"counts":{"k":0}}.
std::string body(std::uint64_t total, std::optional<std::string> version) {
  std::string b = R"({"counts":{"k":)" + std::to_string(total) + "}";
  if (version) b += R"(,"attention_version":")" + *version + "\"";
  return b + "}";
}

// ---- one poll

struct PollCase {
  // Shown through SCOPED_TRACE, so a failing row is named in the output.
  const char* name;
  // Scripts the fake HTTP service before the client is made from it.
  std::function<void(fakes::FakeHttp&)> reply;
  PollOutcome::Kind kind;
  std::optional<std::string> version;
  std::uint64_t total;
  // The exact single log line the poll must write.
  std::string line;
};

// Each row scripts one reply and checks everything a single poll returns, logs and sends.
TEST(PollAttentionOnce, RepliesAndOutcomes) {
  using K = PollOutcome::Kind;
  // Worth tracing: the counts map is logged with its keys sorted; total is the sum of the counts,
  // so 18446744073709551615 + 2 wraps to 1; a 204 counts as success; a negative count fails to
  // decode; and control characters in keys are logged escaped.
  const PollCase cases[] = {
      {"counts and version", [](auto& h) { h.reply(200, R"({"counts":{"b":2,"a":1},"attention_version":"x"})"); },
       K::Success, "x", 3, P(R"(attention total=3 counts={"a": 1, "b": 2})")},
      {"discarded member beyond a double's range",
       [](auto& h) { h.reply(200, R"({"counts":{"a":2},"attention_version":"v","meta":1e400})"); }, K::Success, "v", 2,
       P(R"(attention total=2 counts={"a": 2})")},
      {"empty object, any 2xx", [](auto& h) { h.reply(204, "{}"); }, K::Success, std::nullopt, 0,
       P("attention total=0 counts={}")},
      {"sum wraps modulo 2^64", [](auto& h) { h.reply(200, R"({"counts":{"a":18446744073709551615,"b":2}})"); },
       K::Success, std::nullopt, 1, P(R"(attention total=1 counts={"a": 18446744073709551615, "b": 2})")},
      {"keys cannot break the line", [](auto& h) { h.reply(200, R"({"counts":{"a\"\n\u0001\\":1}})"); }, K::Success,
       std::nullopt, 1, P(R"(attention total=1 counts={"a\"\n\u0001\\": 1})")},
      {"401", [](auto& h) { h.reply(401, "{}"); }, K::Unauthorized, std::nullopt, 0,
       P("attention poll returned 401 Unauthorized")},
      {"403", [](auto& h) { h.reply(403, "{}"); }, K::Failed, std::nullopt, 0,
       P("attention poll returned 403 Forbidden")},
      {"500", [](auto& h) { h.reply(500, ""); }, K::Failed, std::nullopt, 0,
       P("attention poll returned 500 Internal Server Error")},
      {"redirect", [](auto& h) { h.reply(302, ""); }, K::Failed, std::nullopt, 0,
       P("attention poll returned 302 Found")},
      {"unknown status", [](auto& h) { h.reply(599, ""); }, K::Failed, std::nullopt, 0,
       P("attention poll returned 599 <unknown status code>")},
      {"html", [](auto& h) { h.reply(200, "<!doctype html><p>Sign in</p>"); }, K::Failed, std::nullopt, 0,
       P("malformed attention response: error decoding response body")},
      {"garbage", [](auto& h) { h.reply(200, R"({"counts":{"a":-1}})"); }, K::Failed, std::nullopt, 0,
       P("malformed attention response: error decoding response body")},
      {"body cut short", [](auto& h) { h.reply_body_error(200, "Timeout was reached"); }, K::Failed, std::nullopt, 0,
       P("malformed attention response: Timeout was reached")},
      {"no reply", [](auto& h) { h.reply_transport_error("Could not connect to server"); }, K::Failed, std::nullopt, 0,
       P("request failed: Could not connect to server")},
  };
  // Fresh services and a fresh log capture for each row, so no request or line from one row
  // reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServices services;
    fakes::LogCapture log;
    c.reply(*services.http);
    // The client is made only after the reply is scripted, with the same REQUEST_TIMEOUT the loop
    // uses.
    auto client = services.http->make(REQUEST_TIMEOUT);
    ASSERT_TRUE(client.has_value());

    // The base has no trailing slash, and the expected URL is that base with the attention path
    // appended.
    const PollOutcome got = poll_attention_once(**client, "https://backend.test", "tok-123");

    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.attention_version, c.version);
    EXPECT_EQ(got.total, c.total);
    // Every outcome, success or failure, writes exactly one line.
    EXPECT_EQ(log.lines(), Lines{c.line});
    const auto requests = services.http->requests();
    // Every row in this table sends exactly one request, even those that fail.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://backend.test/api/quarro/client/attention");
    ASSERT_EQ(requests[0].headers.size(), 1u);
    EXPECT_EQ(requests[0].headers[0].name, "Authorization");
    EXPECT_EQ(requests[0].headers[0].value, "Bearer tok-123");
    // The bearer header must be flagged sensitive in every row.
    EXPECT_TRUE(requests[0].headers[0].sensitive);
  }
}

// The token goes only to the host that the base names: a base that cannot
// carry the path fails the poll without a request, like any failed poll.
TEST(PollAttentionOnce, ABaseThatCannotCarryThePathSendsNothing) {
  // Each BACKEND_BASES row gives a base, a variable and a refusal text; an empty refusal means the
  // base is usable.
  for (const auto& c : testing::BACKEND_BASES) {
    SCOPED_TRACE(c.variable);
    testing::BackendVariable v(c.variable);
    fakes::FakeServices services;
    fakes::LogCapture log;
    // A reply is scripted even for refused bases, so an empty request list shows that the poll
    // never reached HTTP.
    services.http->reply(200, "{}");
    auto client = services.http->make(REQUEST_TIMEOUT);
    ASSERT_TRUE(client.has_value());

    const PollOutcome got = poll_attention_once(**client, c.base, "tok-123");

    const auto requests = services.http->requests();
    if (c.refusal.empty()) {
      EXPECT_EQ(got.kind, PollOutcome::Kind::Success);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].url, c.base + "/api/quarro/client/attention");
    } else {
      EXPECT_EQ(got.kind, PollOutcome::Kind::Failed);
      EXPECT_TRUE(requests.empty());
      // A refused base is logged with the same "request failed:" prefix as a transport error.
      EXPECT_EQ(log.lines(), Lines{P("request failed: " + c.refusal)});
    }
  }
}

// The delay doubles from 30s to 60s and 120s, then holds at the 300s cap from the fourth failure
// on; the extremes are pinned too, with 0 giving 30s like 1 and 4294967295 giving the cap.
TEST(PollAttentionOnce, BackoffSteps) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {1, 30s}, {2, 60s}, {3, 120s}, {4, 300s}, {5, 300s}, {4294967295u, 300s}, {0, 30s},
  };
  for (const auto& [failures, delay] : cases) EXPECT_EQ(backoff_delay(failures), delay) << failures;
}

// ---- the run loop, with virtual time

struct StopLoop {};

class PollerLoop : public ::testing::Test {
 protected:
  // Drains a remembered wake with a zero-length wait, routes log lines into the timeline and ends
  // any quiet period, then clears the timeline so lines from this setup are not counted.
  void SetUp() override {
    // POLL_WAKE and QUIET_UNTIL live for the process: start both empty.
    auto drained = asio::co_spawn(app->runtime().executor(), wait_for_wake_or_timeout(0ns), asio::use_future);
    // A bounded real-time wait, so a hang in the drain fails the test instead of blocking it.
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
    // Log lines and hook events share one timeline, so the tests can check how they interleave.
    set_log_sink([this](std::string_view line) { record(std::string(line)); });
    notifier_resume();
    std::lock_guard lock(timeline_mu_);
    timeline_.clear();
  }
  // Stops the runtime first, then detaches the sink, which captures this fixture.
  void TearDown() override {
    app->stop_runtime();
    set_log_sink(nullptr);
  }

  // Hooks and the log sink may run on runtime threads while the test reads the timeline, hence the
  // lock.
  void record(std::string event) {
    std::lock_guard lock(timeline_mu_);
    timeline_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock.
  Lines timeline() {
    std::lock_guard lock(timeline_mu_);
    return timeline_;
  }
  // Called by the sign-out hook and by scripted actions, so it takes state_mu_.
  void set_token(std::optional<std::string> t) {
    std::lock_guard lock(state_mu_);
    token_ = std::move(t);
  }

  PollerHooks hooks() {
    PollerHooks h;
    // Counts reads, so tests can check the loop reads the base once per run, or not at all when it
    // ends early.
    h.backend_base_url = [this] {
      ++backend_reads_;
      return backend_;
    };
    // Called once per cycle, so it doubles as the cycle counter. The scripted action is copied
    // under state_mu_ but run after the lock is released, because an action such as set_token
    // takes that same non-recursive mutex.
    h.load_device_token = [this] {
      std::function<void()> action;
      {
        std::lock_guard lock(state_mu_);
        ++cycles_;
        if (auto it = on_cycle.find(cycles_); it != on_cycle.end()) action = it->second;
      }
      if (action) action();
      std::lock_guard lock(state_mu_);
      return token_;
    };
    // Records the total and returns a scripted "tray" failure once if one is queued.
    h.update_tray_attention = [this](const shell::AppHandle&, std::uint64_t total) -> shell::Status {
      record("tray " + std::to_string(total));
      if (auto e = tray_failures.take("tray")) return shell::fail(*e);
      return {};
    };
    // On a scripted failure the token stays; otherwise it is cleared, so the next cycle finds no
    // token and goes idle.
    h.sign_out_locally = [this](const shell::AppHandle&) -> shell::Status {
      record("sign-out");
      if (auto e = tray_failures.take("sign-out")) return shell::fail(*e);
      set_token(std::nullopt);
      return {};
    };
    // Forwards to the real notifier, so its lines and its version memory take part in the test.
    h.notify_pending_reviews = [](const shell::AppHandle& a, std::uint64_t total) { notify_pending_reviews(a, total); };
    // Every loop wait goes through virtual_wait, so no test sleeps for the real back-off.
    h.wait = [this](std::chrono::nanoseconds d) { return virtual_wait(d); };
    return h;
  }

  // Records the wait and moves the fake clock on by its length; a pending
  // wake goes through the real wait, which takes it at once.
  asio::awaitable<void> virtual_wait(std::chrono::nanoseconds d) {
    // Holds the action to run at the start of this wait, if one is scripted.
    std::function<void()> action;
    int n = 0;
    {
      std::lock_guard lock(state_mu_);
      // Waits are numbered from 1, matching the keys of during_wait.
      n = ++waits_;
      if (auto it = during_wait.find(n); it != during_wait.end()) action = it->second;
    }
    // Runs before the wake check, so a request_poll_wake raised by the action turns this very wait
    // into a woken one.
    if (action) action();
    // If a wake is pending, the real wait consumes it and returns at once, writing "wake
    // received"; otherwise only the fake clock moves, by the full length d.
    const bool woken = init_poll_wake().remembered();
    if (woken) {
      co_await wait_for_wake_or_timeout(d);
    } else {
      services.clock->advance(d);
    }
    // Records whole seconds, such as "wait 45s" or "wait 60s woken".
    record("wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s" +
           (woken ? " woken" : ""));
    // Ends the loop by throwing out of its wait once the requested number of waits has been
    // recorded.
    if (n >= max_waits) throw StopLoop{};
  }

  // Runs the loop until `max_waits` waits have been recorded.
  void run(int waits) {
    // Sets the count of waits at which virtual_wait stops the loop.
    max_waits = waits;
    auto fut = asio::co_spawn(app->runtime().executor(), run_attention_poller(app, hooks()), asio::use_future);
    // A real 20s bound guards against a loop that never reaches its last wait.
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    // The loop only ends here through StopLoop; any other exception or a normal return fails.
    EXPECT_THROW(fut.get(), StopLoop);
  }

  // Only the events that start with one of `prefixes`.
  Lines only(std::initializer_list<std::string> prefixes) {
    // Keeps the timeline's order; the break adds an event once even when it matches several
    // prefixes.
    Lines out;
    for (const auto& e : timeline()) {
      for (const auto& p : prefixes) {
        if (e.starts_with(p)) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }

  fakes::FakeServices services;
  // Shared with the loop, which holds it for as long as it runs.
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  // A failure is queued by name and taken by the next matching hook call.
  fakes::FailureScript tray_failures;                // "tray", "sign-out"
  std::map<int, std::function<void()>> on_cycle;     // by cycle number, from 1
  std::map<int, std::function<void()>> during_wait;  // by wait number, from 1
  int max_waits = 0;
  int backend_reads_ = 0;
  // Read by the loop through backend_base_url; tests may overwrite it before run.
  std::string backend_ = "http://backend.test";  // what the loop reads once

 private:
  std::mutex timeline_mu_;
  Lines timeline_;
  std::mutex state_mu_;
  // The token the loop finds until sign-out or a test changes it.
  std::optional<std::string> token_ = "tok-secret";
  int cycles_ = 0;
  int waits_ = 0;
};

// The first tray update fails: the failure is logged, but the notification still goes out. The
// second reply repeats v1 and is not announced, while v2 with total 4 is. Each success waits 45s.
TEST_F(PollerLoop, StoredTokenPollsAtOnceWithOneClientForTheLoop) {
  services.http->reply(200, body(3, "v1"));
  services.http->reply(200, body(3, "v1"));
  services.http->reply(200, body(4, "v2"));
  tray_failures.fail_next("tray", "tray gone");  // first update only
  run(3);

  EXPECT_EQ(timeline(), (Lines{
                            P("run loop starting"),
                            P("backend=http://backend.test"),
                            P(R"(attention total=3 counts={"k": 3})"),
                            "tray 3",
                            P("failed to update tray: tray gone"),
                            N("notification sent total=3"),
                            "wait 45s",
                            P(R"(attention total=3 counts={"k": 3})"),
                            "tray 3",
                            "wait 45s",
                            P(R"(attention total=4 counts={"k": 4})"),
                            "tray 4",
                            N("notification sent total=4"),
                            "wait 45s",
                        }));
  // One client serves all three polls.
  EXPECT_EQ(services.http->clients_made(), 1);
  // The client is built with a 15000 ms timeout.
  EXPECT_EQ(services.http->last_timeout(), 15000ms);
  EXPECT_EQ(backend_reads_, 1);
  // The token never appears in any event or log line.
  for (const auto& e : timeline()) EXPECT_EQ(e.find("tok-secret"), std::string::npos) << e;
}

// A base without a host of its own: its line shows it escaped, no request
// goes out, and the loop backs off as for any failed poll.
TEST_F(PollerLoop, AnUnusableBaseIsShownEscapedAndBacksOffWithoutARequest) {
  // The base starts with a control byte, which is shown percent-escaped as %1B; no host can be
  // found, so each poll fails without a request and backs off 30s, then 60s.
  backend_ = "\x1b[2Jhttp:";
  testing::BackendVariable v(backend_);
  run(2);
  const std::string refusal =
      R"(request failed: relative URL without a base: "%1B[2Jhttp:" (base from MORVEK_SOLVANE_BACKEND))";
  EXPECT_EQ(timeline(), (Lines{
                            P("run loop starting"),
                            P("backend=%1B[2Jhttp:"),
                            P(refusal),
                            P("backing off 30s after 1 failure(s)"),
                            "wait 30s",
                            P(refusal),
                            P("backing off 60s after 2 failure(s)"),
                            "wait 60s",
                        }));
  EXPECT_TRUE(services.http->requests().empty());
}

// A password written into the variable reaches no line.
TEST_F(PollerLoop, TheBaseIsShownWithoutItsUserInformation) {
  // User information is left out of both the shown base and the refusal; the poll fails at once
  // and backs off 30s.
  backend_ = "http://user:pw@127.0.0.1:5000";
  testing::BackendVariable v(backend_);
  run(1);
  EXPECT_EQ(timeline(), (Lines{
                            P("run loop starting"),
                            P("backend=http://127.0.0.1:5000 (user information left out)"),
                            P(R"(request failed: backend address carries user information: "http://127.0.0.1:5000" )"
                              R"((base from MORVEK_SOLVANE_BACKEND, user information left out))"),
                            P("backing off 30s after 1 failure(s)"),
                            "wait 30s",
                        }));
  EXPECT_TRUE(services.http->requests().empty());
}

// Traced row by row: "v" is announced once, and a new total with the same version stays silent. A
// total of 0 clears the memory, so "v" with 2 is announced again. No version differs from "v"
// once, then repeats. UNVERSIONED_ATTENTION_KEY counts as no version. The empty string is a
// version of its own, and "w" is new.
TEST_F(PollerLoop, VersionMemoryDecidesWhatIsAnnounced) {
  // total, version, announced?
  const std::tuple<std::uint64_t, std::optional<std::string>, bool> replies[] = {
      {3, "v", true},
      {5, "v", false},
      {0, "v", false},  // 0 clears the memory
      {2, "v", true},
      {4, std::nullopt, true},
      {6, std::nullopt, false},
      {7, std::string(UNVERSIONED_ATTENTION_KEY), false},  // that text is "no version"
      {1, "", true},
      {1, "", false},
      {1, "w", true},
  };
  // Each reply yields a tray line, plus a notifier line when it is announced; one wait per reply
  // sets the run length.
  Lines expected;
  for (const auto& [total, version, announced] : replies) {
    services.http->reply(200, body(total, version));
    expected.push_back("tray " + std::to_string(total));
    if (announced) expected.push_back(N("notification sent total=" + std::to_string(total)));
  }
  run(static_cast<int>(std::size(replies)));
  // N("") is just the notifier's tag, so it matches every notifier line.
  EXPECT_EQ(only({"tray", N("")}), expected);
}

// v1 arrives during a one-hour quiet period and is suppressed. Quiet ends during the first wait,
// yet the repeated v1 stays unannounced because it was already seen, and only v2 is announced.
TEST_F(PollerLoop, VersionSeenDuringQuietPeriodIsNeverAnnouncedLater) {
  notifier_quiet_for(1h);
  services.http->reply(200, body(3, "v1"));
  services.http->reply(200, body(3, "v1"));
  services.http->reply(200, body(4, "v2"));
  during_wait[1] = [] { notifier_resume(); };
  run(3);
  EXPECT_EQ(only({N("")}), (Lines{
                               N("quiet notifications for 3600s"),
                               N("notification suppressed; quiet remaining 3600s"),
                               N("notifications resumed"),
                               N("notification sent total=4"),
                           }));
}

// Six failures of different kinds back off 30s, 60s, 120s, then 300s at the cap. A wake ends the
// 60s wait early but does not reset the count, so the next failure is still the third, at 120s.
// The success with "{}" waits 45s, and the 500 after it counts as failure 1 again.
TEST_F(PollerLoop, FailuresBackOffAndAWakeDoesNotResetTheCount) {
  services.http->reply(500, "");
  services.http->reply(403, "{}");
  services.http->reply_transport_error("Operation timed out after 15000 milliseconds");
  services.http->reply(200, "<html></html>");
  services.http->reply_body_error(200, "Transferred a partial file");
  services.http->reply(200, "{");
  services.http->reply(200, "{}");
  services.http->reply(500, "");
  // The action runs at the start of the second wait, the 60s back-off.
  during_wait[2] = [] { request_poll_wake(); };  // check-now during the 60 s back-off
  run(8);

  EXPECT_EQ(only({"wait", P("backing off"), "tray", "sign-out"}), (Lines{
                                                                      P("backing off 30s after 1 failure(s)"),
                                                                      "wait 30s",
                                                                      P("backing off 60s after 2 failure(s)"),
                                                                      "wait 60s woken",
                                                                      P("backing off 120s after 3 failure(s)"),
                                                                      "wait 120s",
                                                                      P("backing off 300s after 4 failure(s)"),
                                                                      "wait 300s",
                                                                      P("backing off 300s after 5 failure(s)"),
                                                                      "wait 300s",
                                                                      P("backing off 300s after 6 failure(s)"),
                                                                      "wait 300s",
                                                                      "tray 0",
                                                                      "wait 45s",  // a success resets the count
                                                                      P("backing off 30s after 1 failure(s)"),
                                                                      "wait 30s",
                                                                  }));
}

// The first 401 fails to sign out, so the token stays and the next poll meets 401 again. The
// second sign-out clears the token, and cycles 4 and 5 are idle and clear the tray. A token set
// during wait 5 with a wake makes cycle 6 poll, and the same version is announced again.
TEST_F(PollerLoop, RejectedTokenSignsOutAndTheLoopGoesIdle) {
  services.http->reply(200, body(2, "v"));
  services.http->reply(401, "");
  services.http->reply(401, "");
  services.http->reply(200, body(2, "v"));
  tray_failures.fail_next("sign-out", "clear failed: keyring locked");   // the token stays
  // Cycle 4 is the first cycle without a token, so its tray clear fails once.
  on_cycle[4] = [this] { tray_failures.fail_next("tray", "no tray"); };  // the first idle cycle
  during_wait[5] = [this] {
    set_token("tok-new");  // a sign-in stores a token and wakes the poller
    request_poll_wake();
  };
  run(6);

  EXPECT_EQ(timeline(), (Lines{
                            P("run loop starting"),
                            P("backend=http://backend.test"),
                            P(R"(attention total=2 counts={"k": 2})"),
                            "tray 2",
                            N("notification sent total=2"),
                            "wait 45s",
                            P("attention poll returned 401 Unauthorized"),
                            P("device token rejected (401); signing out locally"),
                            "sign-out",
                            P("local sign-out failed: clear failed: keyring locked"),
                            "wait 5s",
                            P("attention poll returned 401 Unauthorized"),
                            P("device token rejected (401); signing out locally"),
                            "sign-out",
                            "wait 5s",
                            P("idle: no device token"),
                            "tray 0",
                            P("failed to clear tray while idle: no tray"),
                            "wait 5s",
                            "tray 0",  // every idle cycle clears the tray; the idle line is written once
                            P("wake requested"),
                            P("wake received"),
                            "wait 5s woken",
                            P("device token observed; polling attention"),
                            P(R"(attention total=2 counts={"k": 2})"),
                            "tray 2",
                            N("notification sent total=2"),  // the 401 cleared the version memory
                            "wait 45s",
                        }));
}

// Three wakes raised during cycle 2, before its wait, collapse into one: the second wait ends
// woken, and the third runs its full 45s.
TEST_F(PollerLoop, WakesRaisedDuringACycleEndTheNextWaitOnce) {
  for (int i = 0; i < 3; ++i) services.http->reply(200, "{}");
  on_cycle[2] = [] {
    for (int i = 0; i < 3; ++i) request_poll_wake();  // three clicks on check-now
  };
  run(3);
  EXPECT_EQ(only({"wait", P("wake")}), (Lines{
                                           "wait 45s",
                                           P("wake requested"),
                                           P("wake requested"),
                                           P("wake requested"),
                                           P("wake received"),
                                           "wait 45s woken",
                                           "wait 45s",
                                       }));
}

// Building the client fails once, so the loop logs it and returns normally without reading the
// base or waiting.
TEST_F(PollerLoop, NoClientNoLoop) {
  services.http->failures.fail_next("make", "TLS back end unavailable");
  auto fut = asio::co_spawn(app->runtime().executor(), run_attention_poller(app, hooks()), asio::use_future);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // A normal return, not StopLoop, because the loop ends before any wait.
  fut.get();
  EXPECT_EQ(timeline(), (Lines{P("run loop starting"), P("could not build HTTP client: TLS back end unavailable")}));
  EXPECT_EQ(backend_reads_, 0);
}

}  // namespace
}  // namespace solvane
