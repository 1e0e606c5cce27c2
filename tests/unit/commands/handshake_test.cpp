#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "command_fixture.hpp"
#include "commands/bodies.hpp"
#include "main/backend.hpp"
#include "support/log.hpp"
#include "support/url.hpp"
#include "unit/backend_bases.hpp"

namespace solvane {
namespace {

using namespace std::chrono_literals;
using test_commands::Call;
using test_commands::CommandTest;
using test_commands::kBackendPage;
using test_commands::kLocalPage;

const std::string kNotActive = "registration handshake is not active";

const PendingAuth kMaterial{"code-1", std::string(43, 'v'), "MORVEK Solvane \u00B7 testhost", "windows",
                            "nonce-1-nonce-1-nonce-1-nonce-1"};

// The three states of the handshake, as a text for the table.
std::string describe(const AuthFields& f) {
  if (f.pending) return "waiting:" + f.pending->nonce;
  if (f.active_nonce) return "active:" + *f.active_nonce;
  return "empty";
}

void poison(AuthState& s) {
  try {
    auto lock = s.fields.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

class Handshake : public CommandTest {
 protected:
  Handshake() { window->set_url(kBackendPage); }

  void set_state(const std::string& which) {
    auto lock = state->fields.lock();
    lock->pending.reset();
    lock->active_nonce.reset();
    if (which == "waiting") lock->pending = kMaterial;
    if (which == "active") lock->active_nonce = kMaterial.nonce;
  }
  std::string current_state() { return describe(*state->fields.lock()); }
};

TEST_F(Handshake, EveryCommandMovesTheStateAsTheTableSays) {
  const std::string waiting = "waiting:" + kMaterial.nonce;
  const std::string active = "active:" + kMaterial.nonce;
  const std::string n = kMaterial.nonce;
  struct Case {
    const char* name;
    std::string from;
    const char* page;
    std::string command;
    nlohmann::json args;
    std::string reply;
    std::string to;
    std::optional<std::string> navigated = std::nullopt;  // the window's last navigation
    std::optional<std::string> stored = std::nullopt;     // the vault's token afterwards
  };
  const std::string claimed = "<resolved: " + pending_auth_to_json(kMaterial).dump() + ">";
  const Case cases[] = {
      {"claim", "waiting", kBackendPage, "solvane_take_pending_auth", {}, claimed, active},
      {"claim with nothing waiting",
       "empty",
       kBackendPage,
       "solvane_take_pending_auth",
       {},
       "<resolved: null>",
       "empty"},
      {"second claim", "active", kBackendPage, "solvane_take_pending_auth", {}, "<resolved: null>", active},
      {"store",
       "active",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", " tok "}, {"nonce", n}},
       "<resolved: null>",
       "empty",
       std::nullopt,
       " tok "},
      {"store, other nonce",
       "active",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", "t"}, {"nonce", "x"}},
       kNotActive,
       active},
      {"store, nonce of a prefix",
       "active",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", "t"}, {"nonce", n.substr(0, 10)}},
       kNotActive,
       active},
      {"store while material waits",
       "waiting",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", "t"}, {"nonce", n}},
       kNotActive,
       waiting},
      {"store, blank token",
       "active",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", " \t\u3000\u00A0"}, {"nonce", n}},
       "empty device token",
       active},
      {"store, blank token and wrong nonce",
       "empty",
       kBackendPage,
       "solvane_store_device_token",
       {{"token", ""}, {"nonce", "x"}},
       "empty device token",
       "empty"},
      {"store from a local page",
       "active",
       kLocalPage,
       "solvane_store_device_token",
       {{"token", "t"}, {"nonce", n}},
       "solvane command rejected for this origin",
       active},
      {"claim from another origin",
       "waiting",
       "http://127.0.0.1:5000/framework",
       "solvane_take_pending_auth",
       {},
       "solvane command rejected for this origin",
       waiting},
      {"failure report",
       "active",
       kBackendPage,
       "solvane_signin_failed",
       {{"nonce", n}, {"reason", "registration rejected"}},
       "<resolved: null>",
       "empty",
       "navigate solvane://localhost/index.html#error=registration%20rejected"},
      {"failure report, empty reason",
       "active",
       kBackendPage,
       "solvane_signin_failed",
       {{"nonce", n}, {"reason", ""}},
       "<resolved: null>",
       "empty",
       "navigate solvane://localhost/index.html#error="},
      {"failure report, other nonce",
       "active",
       kBackendPage,
       "solvane_signin_failed",
       {{"nonce", "x"}, {"reason", "r"}},
       kNotActive,
       active},
      {"failure report while material waits",
       "waiting",
       kBackendPage,
       "solvane_signin_failed",
       {{"nonce", n}, {"reason", "r"}},
       kNotActive,
       waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(c.from);
    window->set_url(c.page);
    window->clear_calls();
    log.clear();
    EXPECT_EQ(outcome(call(c.command, c.args)), c.reply);
    EXPECT_EQ(current_state(), c.to);
    auto calls = window->calls();
    if (c.navigated) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), *c.navigated);
    } else {
      EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& s) { return s.starts_with("navigate"); }), 0);
    }
    EXPECT_EQ(vault_token(), c.stored);
    if (c.stored) {
      ASSERT_TRUE(forget_device_token());
    }
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(n.substr(0, 12)), std::string::npos) << line;
      EXPECT_EQ(line.find("code-1"), std::string::npos) << line;
    }
  }
}

TEST_F(Handshake, ClaimAndStoreLogTheirStepsAndWakeThePollerOnlyAfterAStore) {
  set_state("waiting");
  call("solvane_take_pending_auth");
  call("solvane_take_pending_auth");
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", kMaterial.nonce}})),
            "<resolved: null>");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[solvane-auth] pending auth claimed by backend-origin webview",
                             "[solvane-auth] backend-origin webview checked auth; none pending",
                             "[solvane-auth] storing device token in OS credential vault",
                             "[solvane-credentials] stored device token",
                             "[solvane-poller] wake requested",
                         }));
  EXPECT_EQ(load_device_token(), "t");
}

TEST_F(Handshake, AStoreTheVaultRefusesUsesUpTheNonceAndDoesNotWakeThePoller) {
  set_state("active");
  services.vault->failures.fail_next("write", "keyring is locked");
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", kMaterial.nonce}})),
            "credential store failed: keyring is locked");
  EXPECT_FALSE(log.contains("[solvane-poller] wake requested"));
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", kMaterial.nonce}})), kNotActive);
}

TEST_F(Handshake, ABlankTokenLeavesTheNonceArmedForARetry) {
  set_state("active");
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "  "}, {"nonce", kMaterial.nonce}})),
            "empty device token");
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", kMaterial.nonce}})),
            "<resolved: null>");
}

// The reason is a page's text: the line shows it printable and cut, as every
// line shows outside text; the page gets it whole.
TEST_F(Handshake, AFailureReportLogsTheReasonEscapedAndEncodesItForThePage) {
  set_state("active");
  const std::string reason = "50% #1 \u00B7 ok~\x1b]0;x\x07" + std::string(300, 'r');
  EXPECT_EQ(outcome(call("solvane_signin_failed", {{"nonce", kMaterial.nonce}, {"reason", reason}})),
            "<resolved: null>");
  EXPECT_EQ(window->calls().back(),
            "navigate solvane://localhost/index.html#error=50%25%20%231%20%C2%B7%20ok~%1B%5D0%3Bx%07" +
                std::string(300, 'r'));
  const std::string shown = "50% #1 %C2%B7 ok~%1B]0;x%07";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[solvane] sign-in failed: " + shown +
                                                  std::string(200 - shown.size(), 'r') + " (cut)"});
}

TEST_F(Handshake, APoisonedLockRefusesEveryCommandButTheFailureReport) {
  poison(*state);
  EXPECT_EQ(outcome(call("solvane_take_pending_auth")), "state poisoned");
  EXPECT_EQ(outcome(call("solvane_store_device_token", {{"token", "t"}, {"nonce", "n"}})), "state poisoned");
  EXPECT_EQ(outcome(call("solvane_signin_failed", {{"nonce", "any"}, {"reason", "r"}})), "<resolved: null>");
  EXPECT_EQ(window->calls().back(), "navigate solvane://localhost/index.html#error=r");
}

TEST_F(Handshake, AFailureReportWithoutManagedStateStillNavigates) {
  auto bare = std::make_shared<fakes::FakeApp>();
  bare->add_window("main", kBackendPage);
  auto p = std::make_shared<std::promise<shell::Expected<shell::Reply>>>();
  auto inv = make_invoke("solvane_signin_failed", {{"nonce", "n"}, {"reason", "r"}}, p);
  inv.app = bare;
  ASSERT_TRUE(handle_invoke(inv));
  auto r = p->get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(bare->fake_window("main")->calls().back(), "navigate solvane://localhost/index.html#error=r");
}

TEST_F(Handshake, RandomTokensAre32UrlSafeCharactersAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = random_token();
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{32}"))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

class BeginSignin : public CommandTest {
 protected:
  BeginSignin() {
    window->set_url(kLocalPage);
    set_backend(std::string(DEFAULT_BACKEND_ORIGIN).c_str());
  }

  // Starts the command and waits until the browser has been asked to open.
  std::future<Call> start() {
    const std::size_t before = app->opener_.opened().size();
    auto f = std::async(std::launch::async, [this] { return call("solvane_begin_signin", {}, 20s); });
    for (int i = 0; i < 500 && app->opener_.opened().size() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(app->opener_.opened().size(), before + 1);
    return f;
  }
  Call finish(std::future<Call>& f) {
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(BeginSignin, ARoundTripStashesFreshMaterialAndSendsTheWindowToTheRegisterPage) {
  const std::string origin(DEFAULT_BACKEND_ORIGIN);
  set_backend((origin + "//").c_str());
  {
    auto lock = state->fields.lock();
    lock->active_nonce = "older";  // a newer round-trip disarms it
  }
  auto f = start();
  services.loopback->push("/cb?code=the%20code");
  auto c = finish(f);
  EXPECT_EQ(outcome(c), "<resolved: null>");

  AuthFields fields = *state->fields.lock();
  ASSERT_TRUE(fields.pending);
  EXPECT_FALSE(fields.active_nonce);
  EXPECT_EQ(fields.pending->code, "the code");
  EXPECT_TRUE(std::regex_match(fields.pending->verifier, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(fields.pending->device, "MORVEK Solvane \u00B7 testhost");
  EXPECT_EQ(fields.pending->platform, "windows");
  EXPECT_EQ(fields.pending->nonce.size(), 32u);
  EXPECT_EQ(window->calls().back(), "navigate " + origin + "/framework");
  EXPECT_TRUE(app->opener_.opened()[0].starts_with(origin + "/quarro/client/authorize?challenge="));

  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[solvane-auth] begin sign-in backend=" + origin +
                               " device=MORVEK Solvane \u00B7 testhost platform=windows");
  EXPECT_EQ(lines.back(), "[solvane-auth] navigating webview to backend register origin: " + origin + "/framework");
  EXPECT_TRUE(log.contains("[solvane-auth] stashing pending register material"));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(fields.pending->verifier), std::string::npos) << line;
    EXPECT_EQ(line.find(fields.pending->nonce), std::string::npos) << line;
    EXPECT_EQ(line.find("the code"), std::string::npos) << line;
  }
}

TEST_F(BeginSignin, FailuresOfTheRoundTripReachThePageAndChangeNothing) {
  state->fields.lock()->pending = kMaterial;
  app->opener_.failures.fail_next("open_url", "no browser");
  auto c = call("solvane_begin_signin", {}, 20s);
  EXPECT_EQ(outcome(c), "could not open browser: no browser");
  EXPECT_EQ(describe(*state->fields.lock()), "waiting:" + kMaterial.nonce);
  EXPECT_EQ(window->calls().size(), 0u);
}

// A base that cannot carry the backend's paths ends the sign-in before the
// browser; the line that shows the base shows its control bytes escaped.
TEST_F(BeginSignin, AnUnusableBaseEndsTheSignInBeforeTheBrowserAndTheWindow) {
  std::vector<testing::BackendBaseCase> cases;
  for (const auto& c : testing::BACKEND_BASES)
    if (!c.refusal.empty()) cases.push_back(c);
  cases.push_back({"\x1b[31mhttp://",
                   "\x1b[31mhttp:", R"(relative URL without a base: "%1B[31mhttp:" (base from MORVEK_SOLVANE_BACKEND))",
                   "%1B[31mhttp:"});
  // Were a wait to begin, it would end at once with this text, not hang.
  const std::string waited = "waited for the callback";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    set_backend(c.variable.c_str());
    log.clear();
    services.loopback->failures.fail_next("next_request", waited);
    auto r = call("solvane_begin_signin", {}, 20s);
    EXPECT_EQ(outcome(r), "could not start sign-in: " + c.refusal);
    EXPECT_TRUE(app->opener_.opened().empty());
    EXPECT_TRUE(window->calls().empty());
    EXPECT_TRUE(services.loopback->bound_addresses().empty());
    EXPECT_EQ(services.loopback->failures.take("next_request"), waited);
    EXPECT_EQ(describe(*state->fields.lock()), "empty");
    // Nothing was bound or opened, and the lines say so; none shows a
    // password, a query or a control byte.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[solvane-auth] begin sign-in backend=" + c.shown_base() +
                                                    " device=MORVEK Solvane \u00B7 testhost platform=windows"});
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find("pw"), std::string::npos) << line;
      EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }
  }
}

// The register script acts only on the build's two backend origins, and the
// backend gate admits only a page whose origin is the base: anywhere else the
// one-time code would be spent for nothing, so the sign-in does not start.
TEST_F(BeginSignin, StartsOnlyOnTheBuildsBackendOrigins) {
  const std::string dev(DEV_BACKEND_ORIGIN), prod(DEFAULT_BACKEND_ORIGIN);
  const auto parsed = parse_http_url(dev);
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string port = parsed->port ? ":" + std::to_string(*parsed->port) : "";
  const std::string other_port = ":" + std::to_string(parsed->port && *parsed->port < 65535 ? *parsed->port + 1 : 8080);
  const std::string other_scheme = parsed->scheme == "http" ? "https" : "http";
  const std::string other_host = parsed->host == "localhost" ? "127.0.0.1" : "localhost";
  const std::vector<std::string> admitted = {dev, dev + "/", prod, prod + "/"};
  const std::vector<std::string> refused = {
      parsed->scheme + "://" + other_host + port,
      parsed->scheme + "://[::1]" + port,
      other_scheme + "://" + parsed->host + port,
      parsed->scheme + "://" + parsed->host + other_port,
      dev + "/api",
      prod + "/api",
  };
  for (const auto& base : refused) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(check_backend_base(base)) << "the table's bases are usable for everything but the sign-in";
    set_backend(base.c_str());
    window->clear_calls();
    // Were a wait to begin, it would end at once with this text, not hang.
    services.loopback->failures.fail_next("next_request", "waited for the callback");
    EXPECT_EQ(outcome(call("solvane_begin_signin", {}, 20s)), "could not start sign-in: sign-in completes only on " +
                                                                  dev + " or " + prod +
                                                                  ": the base from MORVEK_SOLVANE_BACKEND is " + base);
    EXPECT_TRUE(app->opener_.opened().empty());
    EXPECT_TRUE(window->calls().empty());
    EXPECT_TRUE(services.loopback->bound_addresses().empty());
    EXPECT_EQ(services.loopback->failures.take("next_request"), "waited for the callback");
    EXPECT_EQ(describe(*state->fields.lock()), "empty");
  }
  for (const auto& base : admitted) {
    SCOPED_TRACE(base);
    set_backend(base.c_str());
    window->clear_calls();
    auto f = start();
    services.loopback->push("/cb?code=c");
    EXPECT_EQ(outcome(finish(f)), "<resolved: null>");
    EXPECT_EQ(window->calls().back(), "navigate " + std::string(without_trailing_slashes(base)) + "/framework");
  }
}

TEST_F(BeginSignin, TheWaitEndsAfterThreeHundredSecondsOfTheInjectedClock) {
  auto f = start();
  services.loopback->push("/favicon.ico");
  for (int i = 0; i < 500 && services.loopback->answers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(services.loopback->answers().size(), 1u);
  EXPECT_EQ(services.loopback->answers()[0].status, 404);
  services.clock->advance(300s);
  EXPECT_EQ(outcome(finish(f)), "sign-in failed: sign-in timed out");
  EXPECT_EQ(describe(*state->fields.lock()), "empty");
  EXPECT_EQ(services.loopback->open_listeners(), 0);
}

TEST_F(BeginSignin, AFailedNavigationIsTheReplyButTheMaterialStaysStashed) {
  window->failures.fail_next("navigate", "web view is gone");
  auto f = start();
  services.loopback->push("/cb?code=c");
  EXPECT_EQ(outcome(finish(f)), "navigate failed: web view is gone");
  EXPECT_TRUE(state->fields.lock()->pending.has_value());
}

TEST_F(BeginSignin, APoisonedLockDropsTheMaterial) {
  poison(*state);
  auto f = start();
  services.loopback->push("/cb?code=c");
  EXPECT_EQ(outcome(finish(f)), "state poisoned");
  EXPECT_EQ(window->calls().size(), 0u);
}

}  // namespace
}  // namespace solvane
