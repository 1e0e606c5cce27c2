/*
 * Tests the application's start-up against fakes. setup_app is checked as it picks the first page
 * from the stored token and the backend variable, builds the tray and then the window, and spawns
 * the poller. run_app_until_exit is checked through a recording builder for the plugins, handlers
 * and state it registers and the exit code it returns. build_context_on_thread is checked for
 * running its body on a new thread of a given stack size. Setup keeps every app it creates so
 * TearDown can stop their run times before the shared fakes are destroyed.
 */
#include "main/app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "commands/commands.hpp"
#include "context/embedded.hpp"
#include "main/backend.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "main_fixture.hpp"
#include "support/url.hpp"

namespace solvane {
namespace {

using testing::BackendVariable;
using testing::MainTest;

// The window icon cannot be decoded; every other picture can.
class IconFailingApp : public fakes::FakeApp {
 public:
  // Compares data pointers rather than bytes, so only the exact span that window_icon_png returns
  // fails; every other picture goes to the real fake decoder.
  shell::Expected<shell::Image> decode_png(std::span<const std::uint8_t> png) override {
    if (png.data() == window_icon_png().data()) return shell::fail("icon is not a PNG image");
    return FakeApp::decode_png(png);
  }
};

class Setup : public MainTest {
 protected:
  void TearDown() override {
    // setup_app starts the poller on the app's run time; stop it before the
    // fakes it reads go away.
    for (auto& a : apps_) a->stop_runtime();
    // The base TearDown runs last: it stops the fixture's own app and clears the session token
    // only after every app made here has stopped.
    MainTest::TearDown();
  }
  // The template lets a test ask for an IconFailingApp; it still converts to a FakeApp pointer, so
  // one list holds every app for TearDown.
  template <class App = fakes::FakeApp>
  std::shared_ptr<App> fresh_app() {
    auto a = std::make_shared<App>();
    apps_.push_back(a);
    return a;
  }
  // Counts whole-line matches in everything captured so far, including lines from earlier cases in
  // the same test.
  std::size_t count_lines(std::string_view line) const {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), line);
  }

 private:
  std::vector<std::shared_ptr<fakes::FakeApp>> apps_;
};

TEST_F(Setup, StartPageFollowsTokenAndBackendVariable) {
  using K = shell::StartPage::Kind;
  struct Case {
    const char* name;
    bool token;
    std::optional<std::string> variable;
    K kind;
    std::string value;
  } cases[] = {
      {"no token, unset", false, std::nullopt, K::AppPath, "index.html"},
      {"no token, empty", false, "", K::AppPath, "index.html"},
      {"no token, unusable", false, "not a url", K::AppPath, "index.html"},
      {"token, unset", true, std::nullopt, K::External,
       std::string(DEFAULT_BACKEND_ORIGIN) + "/quarro/standalone?focus=decisions"},
      {"token, dev origin with slashes", true, "http://127.0.0.1:5000//", K::External,
       "http://127.0.0.1:5000/quarro/standalone?focus=decisions"},
  };
  // Each case gets a fresh app and its own token state and variable, so no window or poller from a
  // previous case is counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_signed_in(c.token);
    BackendVariable v(c.variable);
    auto a = fresh_app();
    ASSERT_TRUE(setup_app(a).has_value());
    // The poller reads the backend variable: it ends before the next case
    // sets it.
    a->stop_runtime();
    auto created = a->created_windows();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].start.kind, c.kind);
    EXPECT_EQ(created[0].start.value, c.value);
  }
}

// The poller holds the application and the close handler lives in the
// window it hides: neither may keep its owner alive once the run time ends.
TEST_F(Setup, AnEndedAppIsNotKeptAliveByItsPollerOrItsWindow) {
  auto a = std::make_shared<fakes::FakeApp>();
  ASSERT_TRUE(setup_app(a).has_value());
  // Polls every 5 ms for up to ten seconds until the poller has logged its first idle cycle, so it
  // is parked between cycles when ownership is checked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_lines("[solvane-poller] idle: no device token") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(count_lines("[solvane-poller] idle: no device token"), 1u);  // waiting for its next cycle

  // Weak pointers observe without owning; if either is still alive after the reset, a strong
  // reference survived inside the poller or the close handler.
  std::weak_ptr<fakes::FakeApp> app_watch = a;
  std::weak_ptr<fakes::FakeWindow> window_watch = a->fake_window("main");
  a->stop_runtime();
  a.reset();
  EXPECT_TRUE(app_watch.expired());
  EXPECT_TRUE(window_watch.expired());
}

// Unlocking the keyring shows the desktop's password prompt: the read that
// chooses the first page may ask for it, the poller's reads never do.
TEST_F(Setup, OnlyTheStartUpReadMayAskToUnlockTheKeyring) {
  using shell::VaultPrompt;
  auto a = fresh_app();
  ASSERT_TRUE(setup_app(a).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_lines("[solvane-poller] idle: no device token") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  a->stop_runtime();
  // The fake vault records the prompt policy of each read in order. Index 0 is set-up's read and
  // every later one is a poller cycle.
  auto prompts = services.vault->read_prompts();
  ASSERT_GE(prompts.size(), 2u);  // set-up's read, then at least one cycle's
  EXPECT_EQ(prompts[0], VaultPrompt::Allowed);
  for (std::size_t i = 1; i < prompts.size(); ++i) EXPECT_EQ(prompts[i], VaultPrompt::Never) << "read " << i;

  // A token in a locked keyring: the user answers the start-up prompt and the
  // window opens on the review surface.
  store_token();
  // The token is stored before the lock, so only a read that may prompt can reach it; the vault
  // ending unlocked shows the start-up read unlocked it.
  services.vault->set_locked(true);
  auto b = fresh_app();
  ASSERT_TRUE(setup_app(b).has_value());
  b->stop_runtime();
  auto created = b->created_windows();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].start.kind, shell::StartPage::Kind::External);
  EXPECT_FALSE(services.vault->locked());
}

// Signed in, the window starts on the review surface of a base that can
// carry the path, and only there. Otherwise set-up fails after the tray,
// naming the base and where it came from, and nothing later runs.
TEST_F(Setup, WithATokenTheStartPageFollowsOnlyABaseThatCanCarryThePath) {
  // Copies the shared table of bases and appends an empty variable, which must be refused with the
  // parser's message plus the variable's name.
  std::vector<testing::BackendBaseCase> cases(std::begin(testing::BACKEND_BASES), std::end(testing::BACKEND_BASES));
  cases.push_back({"", "", R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))"});
  store_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    BackendVariable v(c.variable);
    auto a = fresh_app();
    auto r = setup_app(a);
    // The tray is checked for refused cases too: the refusal comes after the tray is built.
    EXPECT_TRUE(a->tray_by_id("main"));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      a->stop_runtime();
      ASSERT_EQ(a->created_windows().size(), 1u);
      EXPECT_EQ(a->created_windows()[0].start.value, c.base + "/quarro/standalone?focus=decisions");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_TRUE(a->created_windows().empty());
  }
  // Exactly one supervisor spawn is expected per accepted base and none for a refused one, counted
  // across the whole loop.
  const auto usable = std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.refusal.empty(); });
  EXPECT_EQ(count_lines("[solvane-poller] spawning supervisor"), static_cast<std::size_t>(usable));
}

TEST_F(Setup, CreatesMainWithEveryParameter) {
  auto a = fresh_app();
  ASSERT_TRUE(setup_app(a).has_value());
  auto created = a->created_windows();
  ASSERT_EQ(created.size(), 1u);
  const auto& cfg = created[0];
  EXPECT_EQ(cfg.label, "main");
  EXPECT_EQ(cfg.title, "MORVEK Solvane");
  EXPECT_EQ(cfg.inner_width, 980.0);
  EXPECT_EQ(cfg.inner_height, 720.0);
  EXPECT_EQ(cfg.min_inner_width, 720.0);
  EXPECT_EQ(cfg.min_inner_height, 520.0);
  EXPECT_TRUE(cfg.centered);
  EXPECT_EQ(cfg.icon, a->decode_png(window_icon_png()).value());
  EXPECT_EQ(cfg.initialization_script, std::string(register_script()));

  // The tray came first and the close handler is attached.
  EXPECT_TRUE(a->tray_by_id("main"));
  auto w = a->fake_window("main");
  // The close request is handled by hiding the window rather than destroying it, so the window
  // object stays reachable.
  EXPECT_TRUE(w->request_close());
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(count_lines("[solvane-poller] spawning supervisor"), 1u);
}

TEST_F(Setup, TrayFailureStopsBeforeTheTokenIsRead) {
  store_token();
  auto a = fresh_app();
  a->failures.fail_next("create_tray", "no session bus");
  auto r = setup_app(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no session bus");
  // A read count of zero proves the tray failure returned before the vault was touched.
  EXPECT_EQ(services.vault->operations("read"), 0);
  EXPECT_TRUE(a->created_windows().empty());
}

TEST_F(Setup, WindowFailuresAreReturnedAndNothingIsSpawned) {
  auto icon_app = fresh_app<IconFailingApp>();
  auto r = setup_app(icon_app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "icon is not a PNG image");
  EXPECT_TRUE(icon_app->created_windows().empty());

  auto a = fresh_app();
  a->failures.fail_next("create_window", "cannot create the webview");
  r = setup_app(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot create the webview");

  // The count covers both apps: neither the icon failure nor the window failure reached the spawn.
  EXPECT_EQ(count_lines("[solvane-poller] spawning supervisor"), 0u);
}

// ---- run_app_until_exit

// Keeps what start-up asked of the builder after run_app_until_exit has
// dropped it.
struct Recorded {
  std::vector<shell::Plugin> plugins;
  shell::InvokeHandler handler;
  shell::SetupFn setup;
  std::shared_ptr<fakes::FakeApp> app;
  std::unique_ptr<AppContext> context;
  // Taken inside build, before the base build runs, to prove AuthState was managed before the app
  // existed.
  std::shared_ptr<AuthState> auth_before_build;
  std::optional<std::string> setup_error;
};

// run_app_until_exit destroys the builder before it returns, so the destructor copies what was
// recorded into a Recorded that outlives it.
class RecordingBuilder : public fakes::FakeAppBuilder {
 public:
  explicit RecordingBuilder(Recorded& out) : out_(out) {}
  ~RecordingBuilder() override {
    out_.plugins = plugins;
    out_.handler = handler;
    out_.setup = setup_fn;
    out_.app = app;
    // context is a unique_ptr, so it is moved out; the other fields are copied.
    out_.context = std::move(context);
    out_.setup_error = setup_error;
  }
  shell::Expected<std::unique_ptr<shell::RunnableApp>> build(std::unique_ptr<AppContext> ctx) override {
    out_.auth_before_build = managed_.get<AuthState>();
    auto runnable = FakeAppBuilder::build(std::move(ctx));
    // Asking for the exit before the loop runs makes the loop end at once with that code. It is
    // skipped when the build failed and there is no app.
    if (runnable && exit_with) app->exit(*exit_with);
    return runnable;
  }
  // An exit the application is asked for before its loop runs.
  std::optional<int> exit_with;

 private:
  // The referenced Recorded must outlive every builder. The fixture's rec member does.
  Recorded& out_;
};

class RunApp : public MainTest {
 protected:
  void TearDown() override {
    // rec.app stays null when the build failed, and then there is no run time to stop.
    if (rec.app) rec.app->stop_runtime();
    MainTest::TearDown();
  }
  void use_builder(std::function<void(RecordingBuilder&)> prepare = {}) {
    // The factory may be called more than once. Every builder it makes writes into the same rec,
    // so a later run overwrites what an earlier one recorded.
    services.builder = [this, prepare] {
      auto b = std::make_unique<RecordingBuilder>(rec);
      if (prepare) prepare(*b);
      return b;
    };
  }
  Recorded rec;
};

TEST_F(RunApp, AssemblesRunsAndReturnsTheLoopsCode) {
  use_builder([](RecordingBuilder& b) { b.exit_with = 7; });
  std::optional<int> at_loop_end;
  // Code 7 must reach both the end-of-loop callback and the return value.
  EXPECT_EQ(run_app_until_exit([&](int code) { at_loop_end = code; }), 7);
  EXPECT_EQ(at_loop_end, 7);

  // The order is fixed: opener, notification, autostart, then global shortcut.
  ASSERT_EQ(rec.plugins.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<shell::OpenerPlugin>(rec.plugins[0]));
  EXPECT_TRUE(std::holds_alternative<shell::NotificationPlugin>(rec.plugins[1]));
  const auto* autostart = std::get_if<shell::AutostartPlugin>(&rec.plugins[2]);
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->entry_name, "MORVEK Solvane");
  EXPECT_TRUE(autostart->args.empty());
  const auto* shortcut = std::get_if<shell::GlobalShortcutPlugin>(&rec.plugins[3]);
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->shortcuts, std::vector<shell::Shortcut>{toggle_shortcut()});

  using ShortcutFn = void (*)(const shell::AppHandle&, const shell::Shortcut&, shell::ShortcutState);
  using InvokeFn = bool (*)(shell::Invoke&);
  using SetupFn = shell::Status (*)(const shell::AppHandle&);
  // target returns null unless the function object holds exactly this function-pointer type, so
  // these checks prove the free functions were stored directly and not wrapped.
  ASSERT_TRUE(shortcut->handler.target<ShortcutFn>());
  EXPECT_EQ(*shortcut->handler.target<ShortcutFn>(), &on_toggle_shortcut);
  ASSERT_TRUE(rec.handler.target<InvokeFn>());
  EXPECT_EQ(*rec.handler.target<InvokeFn>(), &handle_invoke);
  ASSERT_TRUE(rec.setup.target<SetupFn>());
  EXPECT_EQ(*rec.setup.target<SetupFn>(), &setup_app);

  // AuthState was registered, empty, before the build.
  ASSERT_TRUE(rec.auth_before_build);
  {
    auto fields = rec.auth_before_build->fields.lock();
    EXPECT_FALSE(fields.poisoned());
    EXPECT_FALSE(fields->pending.has_value());
    EXPECT_FALSE(fields->active_nonce.has_value());
  }
  // The state read before the build is the same shared object the running app later exposes.
  EXPECT_EQ(rec.app->try_state<AuthState>(), rec.auth_before_build);

  ASSERT_TRUE(rec.context);
  EXPECT_TRUE(rec.context->assets);

  // The loop ran the setup step.
  EXPECT_TRUE(rec.app->tray_by_id("main"));
  EXPECT_TRUE(rec.app->get_window("main"));
}

TEST_F(RunApp, FatalFailuresEndWith101AndALine) {
  use_builder([](RecordingBuilder& b) {
    b.failures.fail_next("build", "Control+Shift+A is already grabbed by another client");
  });
  // A failing build is fatal: code 101 and one error line. No app is recorded because the build
  // produced none.
  EXPECT_EQ(run_app_until_exit(), 101);
  EXPECT_TRUE(
      log.contains("[solvane] error while running MORVEK Solvane: Control+Shift+A is already grabbed by "
                   "another client"));
  EXPECT_FALSE(rec.app);

  // A setup failure goes to the shell, which reports it and ends the loop
  // with its own code.
  store_token();
  // An empty backend variable makes setup refuse. The shell keeps the error and the loop's own
  // exit code is not checked.
  BackendVariable v(std::string(""));
  use_builder();
  (void)run_app_until_exit();
  EXPECT_EQ(rec.setup_error, R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))");
  EXPECT_TRUE(rec.app->created_windows().empty());
}

TEST_F(RunApp, NoBuilderIsFatal) {
  // No builder was configured, so run_app_until_exit fails before building and logs exactly one
  // line.
  EXPECT_EQ(run_app_until_exit(), 101);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("[solvane] error while running MORVEK Solvane: "));
}

// ---- the context thread

TEST(ContextThread, RunsTheBodyOnItsOwnThreadWithTheRequestedStack) {
  const auto caller = std::this_thread::get_id();
  std::size_t stack = 0;
  bool other_thread = false;
  auto ctx = build_context_on_thread(AssetTable({}, {}), CONTEXT_STACK_BYTES, [&](AssetTable assets) {
    other_thread = std::this_thread::get_id() != caller;
    pthread_attr_t attr;
    // pthread_getattr_np reads the calling thread's real attributes. If it fails, stack stays 0
    // and the later EXPECT_GE fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    AppContext c;
    c.assets = std::make_unique<AssetTable>(assets);
    return c;
  });
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->assets);
  EXPECT_TRUE(other_thread);
  // 8 × 1024 × 1024 = 8,388,608 bytes. The thread's stack must be at least that.
  EXPECT_EQ(CONTEXT_STACK_BYTES, 8u * 1024 * 1024);
  EXPECT_GE(stack, CONTEXT_STACK_BYTES);
}

TEST(ContextThread, ReportsABodyThatThrowsAndAThreadThatCannotStart) {
  // An exception escaping the body is reported as Kind::Panicked, with the exception's message as
  // the reason.
  auto thrown = build_context_on_thread(AssetTable({}, {}), CONTEXT_STACK_BYTES,
                                        [](AssetTable) -> AppContext { throw std::runtime_error("bad version 0.x"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, ContextFailure::Kind::Panicked);
  EXPECT_EQ(thrown.error().reason, "bad version 0.x");

  bool ran = false;
  // A one-byte stack is below what thread creation accepts, so the thread never starts. The
  // failure is Kind::Spawn and the body does not run.
  auto unstarted = build_context_on_thread(AssetTable({}, {}), 1, [&](AssetTable) {
    ran = true;
    return AppContext{};
  });
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error().kind, ContextFailure::Kind::Spawn);
  EXPECT_FALSE(unstarted.error().reason.empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace solvane
