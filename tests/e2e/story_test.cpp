// The user's story, end to end: the built program in a private desktop
// session against the development backend, driven with X input events and the
// tray menu, and checked through what a user sees (the window's pixels, the
// tray item) and what the services received (the tray watcher, the
// notification server, the keyring, the backend).
// The steps build on one another and run in order; after a failed step the
// rest are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "desktop.hpp"
#include "harness.hpp"

namespace solvane::e2e {
namespace {

// Windows are found by this exact name, both to pick the main window and to check how many exist.
constexpr std::string_view WINDOW_TITLE = "MORVEK Solvane";
// The sign-in page's button, and the development backend's page header.
constexpr std::uint32_t SIGN_IN_BUTTON = 0x4da3ff;
constexpr std::uint32_t BACKEND_HEADER = 0x2f5d50;

// The buffer's last byte stays zero, so the name is terminated even when gethostname truncates it.
std::string short_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  std::string host = name;
  // Keeps the part before the first dot, e.g. "build01.example" gives "build01"; with no dot, find
  // gives npos and the whole name is kept.
  return host.substr(0, host.find('.'));
}

// Where the README's pictures go when SOLVANE_E2E_PICTURES names a folder.
std::optional<std::filesystem::path> pictures_dir() {
  // Unset and empty both turn the copying off.
  const char* dir = std::getenv("SOLVANE_E2E_PICTURES");
  if (!dir || !*dir) return std::nullopt;
  std::filesystem::create_directories(dir);
  return std::filesystem::path(dir);
}

// A record with no user_agent gives an empty string and counts as not coming from the web view.
bool is_webview(const json& record) { return record.value("user_agent", "").find("AppleWebKit") != std::string::npos; }

class Story : public ::testing::Test {
 protected:
  // The fake browser is installed first so that every child inherits where it writes. Startup
  // failures are not asserted here; SetUp reports them on each step instead.
  static void SetUpTestSuite() {
    install_fake_browser();
    watcher = std::make_unique<Child>(std::vector<std::string>{SOLVANE_STUB_DIR "/solvane-stub-watcher"},
                                      work_dir() / "watcher.log");
    notifications = std::make_unique<Child>(std::vector<std::string>{SOLVANE_STUB_DIR "/solvane-stub-notifications"},
                                            work_dir() / "notifications.log");
    for (auto* stub : {watcher.get(), notifications.get()}) {
      eventually([stub] { return !events(*stub, "ready").empty() || !stub->running(); }, 10s);
    }
    std::string origin = SOLVANE_DEV_BACKEND_ORIGIN;
    std::string port = origin.substr(origin.rfind(':') + 1);
    backend = std::make_unique<Child>(std::vector<std::string>{SOLVANE_DEV_BACKEND_EXE, "--port", port},
                                      work_dir() / "backend.log");
    // Admin is created only when the backend wrote its listening line and still runs; otherwise it
    // stays null and SetUp fails every step.
    if (eventually([] { return listening_port(backend->output()).has_value() || !backend->running(); }, 10s) &&
        backend->running()) {
      admin = std::make_unique<Admin>(static_cast<std::uint16_t>(std::stoi(port)));
    }
  }

  static void TearDownTestSuite() {
    // The program is stopped first, while the backend and the stub services it talks to are still
    // running.
    program.reset();
    backend.reset();
    notifications.reset();
    watcher.reset();
  }

  void SetUp() override {
    // Set by TearDown after any failing step, so later steps, which depend on earlier state, are
    // skipped.
    if (failed) GTEST_SKIP() << "an earlier step failed";
    for (const auto* stub : {watcher.get(), notifications.get()}) {
      ASSERT_FALSE(events(*stub, "ready").empty()) << "a stub desktop service did not start:\n"
                                                   << read_file(stub->output());
    }
    ASSERT_TRUE(admin) << "the development backend did not start on " << SOLVANE_DEV_BACKEND_ORIGIN << ":\n"
                       << read_file(work_dir() / "backend.log");
  }

  void TearDown() override {
    if (HasFailure()) failed = true;
  }

  static void start_program(const std::string& name) {
    auto log = work_dir() / ("program-" + name + ".log");
    // Every run's log is kept for Step 8's scan. Replacing `program` destroys the previous Child,
    // which sends it SIGTERM if it is still running.
    program_logs.push_back(log);
    program = std::make_unique<Child>(
        std::vector<std::string>{SOLVANE_PROGRAM_EXE}, log,
        std::vector<std::pair<std::string, std::string>>{{"MORVEK_SOLVANE_BACKEND", SOLVANE_DEV_BACKEND_ORIGIN}});
  }

  static std::string program_output() { return read_file(program->output()); }

  // The visible main window, once there is exactly one.
  static std::optional<std::string> main_window(std::chrono::milliseconds within = 30s) {
    std::vector<std::string> ids;
    // The list of the last attempt is kept; two visible windows count as a failure just like none.
    eventually([&] { return (ids = windows_named(std::string(WINDOW_TITLE), true)).size() == 1; }, within);
    if (ids.size() != 1) return std::nullopt;
    return ids.front();
  }

  // Waits until the window's pixels show `colour`; gives where.
  static std::optional<Region> window_shows(const std::string& window, std::uint32_t colour, const std::string& shot,
                                            std::chrono::milliseconds within = 30s) {
    std::optional<Region> found;
    // Each attempt saves over the same file, so the PNG left under `shot` is the last one taken;
    // Step 1 copies that file.
    eventually(
        [&] {
          auto png = screenshot(window, shot);
          return png && (found = find_colour(*png, colour)).has_value();
        },
        within, 500ms);
    return found;
  }

  static std::optional<std::string> tray() {
    std::optional<std::string> name;
    // The tray item is looked up by the program's process, so a restarted program needs a new
    // lookup.
    eventually([&] { return (name = tray_bus_name(program->pid())).has_value(); }, 20s);
    return name;
  }

  static bool tooltip_becomes(const std::string& text, std::chrono::milliseconds within = 20s) {
    return eventually([&] { return tray_tooltip(*tray_name) == text; }, within);
  }

  // What a stub reported, by event name.
  static std::vector<json> events(const Child& stub, const std::string& event) {
    // Lines without an "event" field match no event name.
    std::vector<json> out;
    for (auto& line : json_lines(stub.output())) {
      if (line.value("event", "") == event) out.push_back(std::move(line));
    }
    return out;
  }

  static std::vector<std::string> notification_bodies() {
    std::vector<std::string> out;
    for (const auto& n : events(*notifications, "notify")) {
      // Checked on every call, so a wrong summary fails the current step even when it is seen
      // inside a polling loop.
      EXPECT_EQ(n.value("summary", ""), "MORVEK Solvane");
      out.push_back(n.value("body", ""));
    }
    return out;
  }

  static long poll_count() { return admin->state()["attention_call_count"].get<long>(); }

  // "Check for attention now", then waits until the poll it caused has been
  // answered and the program has had time to act on the reply.
  static bool check_now() {
    // Comparing the backend's count before and after tells apart the poll this choice caused from
    // earlier ones. It gives false when the menu item cannot be chosen or no poll arrives within
    // five seconds.
    long before = poll_count();
    if (!tray_menu_choose(*tray_name, "Check for attention now")) return false;
    if (!eventually([&] { return poll_count() > before; }, 5s)) return false;
    std::this_thread::sleep_for(1500ms);
    return true;
  }

  // Gives null JSON when the list is empty, which is why callers test is_object().
  static json newest(const char* list) {
    json records = admin->state()[list];
    return records.empty() ? json() : records.back();
  }

  static inline std::unique_ptr<Child> watcher;
  static inline std::unique_ptr<Child> notifications;
  static inline std::unique_ptr<Child> backend;
  static inline std::unique_ptr<Admin> admin;
  static inline std::unique_ptr<Child> program;
  static inline std::vector<std::filesystem::path> program_logs;
  // Set in Step 1 and set again in Step 5, after the restart.
  static inline std::optional<std::string> tray_name;
  // Saved in Step 2 so Step 8 can search the logs for it.
  static inline std::string device_token;
  static inline bool failed = false;
};

TEST_F(Story, Step1_FirstStartShowsTheSignInPageAndTheTray) {
  // The backend holds 3 decisions under version v1 before the program starts, so its first poll
  // already sees them.
  admin->change({{"counts", {{"decisions", 3}}}, {"attention_version", "v1"}});
  start_program("first");

  auto window = main_window();
  ASSERT_TRUE(window) << "no main window\n" << program_output();
  EXPECT_TRUE(window_shows(*window, SIGN_IN_BUTTON, "step1-sign-in-page")) << "the sign-in page is not shown";
  if (auto dir = pictures_dir()) {
    std::filesystem::copy_file(work_dir() / "step1-sign-in-page.png", *dir / "sign-in-page.png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  tray_name = tray();
  ASSERT_TRUE(tray_name) << "no tray item on the session bus\n" << program_output();
  EXPECT_EQ(tray_tooltip(*tray_name), "MORVEK Solvane");
  // Before sign-in there is no attention, so no badge.
  EXPECT_EQ(tray_shows_badge(*tray_name), false);
  EXPECT_TRUE(eventually([] { return !events(*watcher, "register").empty(); }, 10s))
      << "the tray item did not register with the watcher";
}

TEST_F(Story, Step2_SignInThroughTheBrowser) {
  auto window = main_window();
  ASSERT_TRUE(window);
  auto button = window_shows(*window, SIGN_IN_BUTTON, "step2-before-click");
  ASSERT_TRUE(button);
  // Clicks the middle of the found region of the button's colour.
  EXPECT_EQ(run({"xdotool", "mousemove", "--window", *window, std::to_string(button->centre_x()),
                 std::to_string(button->centre_y()), "click", "1"})
                .code,
            0);

  // The browser approved, the web view registered, then opened the review surface.
  json call;
  // The polling keeps the newest register call, so the checks below look at the last attempt.
  ASSERT_TRUE(eventually(
      [&] {
        call = newest("register_calls");
        return call.is_object();
      },
      60s))
      << "no register call reached the backend\nbrowser:\n"
      << read_file(work_dir() / "browser.log") << "backend:\n"
      << read_file(backend->output()) << "program:\n"
      << program_output();
  EXPECT_EQ(call["success"], true) << call.dump();
  EXPECT_EQ(call["verifier_matched"], true);
  EXPECT_EQ(call["origin"], SOLVANE_DEV_BACKEND_ORIGIN) << "the register call did not come from the backend page";
  EXPECT_TRUE(is_webview(call)) << call.dump();
  EXPECT_EQ(call["device"], "MORVEK Solvane · " + short_host_name());
  EXPECT_EQ(call["platform"], "windows");
  // The browser writes this line only after its request to the callback has
  // returned, and the program goes on to register as soon as it has answered.
  EXPECT_TRUE(eventually(
      [] {
        auto browsed = browser_log();
        return std::find(browsed.begin(), browsed.end(), "callback answered 200") != browsed.end();
      },
      10s))
      << "the browser did not log \"callback answered 200\"\nbrowser:\n"
      << read_file(work_dir() / "browser.log");

  EXPECT_TRUE(eventually(
      [] {
        json view = newest("page_views");
        return view.is_object() && view["path"] == "/quarro/standalone" && view["session"] == true && is_webview(view);
      },
      30s))
      << "the window did not open the review surface with the backend's session";
  EXPECT_TRUE(window_shows(*window, BACKEND_HEADER, "step2-review-surface"));

  // The token read here is the one Step 8 must not find in any log.
  auto token = keyring_device_token();
  ASSERT_TRUE(token) << "no device token in the keyring";
  device_token = *token;
}

TEST_F(Story, Step3_AttentionShowsInTheTrayAndNotifiesOncePerVersion) {
  json first_poll;
  // Looks for the first attention call the backend recorded for device-1.
  ASSERT_TRUE(eventually(
      [&] {
        json state = admin->state();
        for (const auto& c : state["attention_calls"]) {
          if (c["device_id"] == "device-1") {
            first_poll = c;
            return true;
          }
        }
        return false;
      },
      20s))
      << "the poller sent nothing\n"
      << program_output();
  EXPECT_EQ(first_poll["status"], 200);
  // Storing the token wakes the idle poller, and that wake starts the first
  // poll; without it the poller would only notice the token at the end of its
  // idle wait.
  const std::string out = program_output();
  const auto woken = out.find("[solvane-poller] wake received");
  const auto polling = out.find("[solvane-poller] device token observed; polling attention");
  ASSERT_NE(polling, std::string::npos) << out;
  // If the wake line is missing, npos is the largest value and the comparison fails as intended.
  EXPECT_LT(woken, polling) << "the poller did not start its cycle at once after the sign-in\n" << out;

  EXPECT_TRUE(tooltip_becomes("MORVEK Solvane - 3 items need attention"));
  EXPECT_EQ(tray_shows_badge(*tray_name), true);
  if (auto dir = pictures_dir()) {
    EXPECT_TRUE(draw_tray_with_tooltip(*tray_name, *dir / "tray-attention.png"));
  }
  EXPECT_TRUE(eventually([] { return notification_bodies().size() == 1; }, 10s));
  EXPECT_EQ(notification_bodies(), std::vector<std::string>{"3 items need your review. Open Solvane to decide."});

  // The same version again: the tray stays, no second notification.
  ASSERT_TRUE(check_now());
  // No polling is needed here: check_now() has already given the program time to act.
  EXPECT_EQ(tray_tooltip(*tray_name), "MORVEK Solvane - 3 items need attention");
  EXPECT_EQ(notification_bodies().size(), 1u);

  // A new version is announced.
  admin->change({{"counts", {{"decisions", 3}, {"flags", 1}}}, {"attention_version", "v2"}});
  ASSERT_TRUE(check_now());
  EXPECT_TRUE(tooltip_becomes("MORVEK Solvane - 4 items need attention", 5s));
  EXPECT_TRUE(eventually([] { return notification_bodies().size() == 2; }, 5s));
  EXPECT_EQ(notification_bodies().back(), "4 items need your review. Open Solvane to decide.");
}

TEST_F(Story, Step4_QuietHourAndResume) {
  // During the quiet hour the tray still updates while the notification count stays at two.
  ASSERT_TRUE(tray_menu_choose(*tray_name, "Quiet notifications for 1 hour"));
  admin->change({{"counts", {{"decisions", 5}}}, {"attention_version", "v3"}});
  ASSERT_TRUE(check_now());
  EXPECT_TRUE(tooltip_becomes("MORVEK Solvane - 5 items need attention", 5s));
  EXPECT_EQ(notification_bodies().size(), 2u) << "a notification came during the quiet hour";

  ASSERT_TRUE(tray_menu_choose(*tray_name, "Resume notifications"));
  admin->change({{"counts", {{"decisions", 6}}}, {"attention_version", "v4"}});
  ASSERT_TRUE(check_now());
  // After resuming, the new version v4 brings the third notification.
  EXPECT_TRUE(eventually([] { return notification_bodies().size() == 3; }, 5s));
  EXPECT_EQ(notification_bodies().back(), "6 items need your review. Open Solvane to decide.");
}

TEST_F(Story, Step5_RestartOpensTheReviewSurface) {
  ASSERT_TRUE(tray_menu_choose(*tray_name, "Quit MORVEK Solvane"));
  EXPECT_EQ(program->wait_for(15s), 0) << program_output();

  // Counting the views first tells the restarted program's page view apart from those of the first
  // run.
  auto views_before = admin->state()["page_views"].size();
  start_program("restart");
  auto window = main_window();
  ASSERT_TRUE(window) << program_output();
  EXPECT_TRUE(eventually(
      [&] {
        json views = admin->state()["page_views"];
        return views.size() > views_before && views.back()["path"] == "/quarro/standalone" && is_webview(views.back());
      },
      30s))
      << "the restarted program did not open the review surface";
  // A session value of true shows that the backend session survived the quit and the restart.
  EXPECT_EQ(newest("page_views")["session"], true) << "the backend session ended with the program";
  EXPECT_TRUE(window_shows(*window, BACKEND_HEADER, "step5-review-surface"));
  tray_name = tray();
  ASSERT_TRUE(tray_name);
}

TEST_F(Story, Step6_ARevokedTokenSignsTheDeviceOut) {
  // Revoking every token makes the next poll get 401, which must sign the device out: plain
  // tooltip, no badge, the sign-in page and an empty keyring.
  admin->change({{"revoke", "*"}});
  ASSERT_TRUE(tray_menu_choose(*tray_name, "Check for attention now"));
  EXPECT_TRUE(eventually([] { return newest("attention_calls")["status"] == 401; }, 10s));
  EXPECT_TRUE(tooltip_becomes("MORVEK Solvane"));
  EXPECT_EQ(tray_shows_badge(*tray_name), false);
  auto window = main_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window_shows(*window, SIGN_IN_BUTTON, "step6-signed-out"));
  EXPECT_TRUE(eventually([] { return !keyring_device_token().has_value(); }, 10s)) << "the keyring still holds a token";
}

TEST_F(Story, Step7_WindowPresenceSecondInstanceAndQuit) {
  auto window = main_window();
  ASSERT_TRUE(window);
  // A close request through the window manager hides the window.
  run({"xdotool", "windowactivate", "--sync", *window});
  run({"xdotool", "key", "--clearmodifiers", "alt+F4"});
  EXPECT_TRUE(eventually([] { return windows_named(std::string(WINDOW_TITLE), true).empty(); }, 10s))
      << "the close request did not hide the window";
  EXPECT_TRUE(program->running()) << "closing the window ended the program";

  // The global shortcut is sent to the session while the window is hidden.
  run({"xdotool", "key", "ctrl+shift+a"});
  EXPECT_TRUE(main_window(10s)) << "Ctrl+Shift+A did not bring the window back";

  // A second instance cannot take the shortcut and ends with 101.
  auto first = std::move(program);
  start_program("second-instance");
  EXPECT_EQ(program->wait_for(30s), 101) << program_output();
  program = std::move(first);
  // Counting windows whether mapped or not shows the second instance left none behind.
  EXPECT_EQ(windows_named(std::string(WINDOW_TITLE), false).size(), 1u);

  ASSERT_TRUE(tray_menu_choose(*tray_name, "Quit MORVEK Solvane"));
  EXPECT_EQ(program->wait_for(15s), 0) << program_output();
}

TEST_F(Story, Step8_NoSecretReachesStandardError) {
  // Both must be present, or the searches below would prove nothing.
  ASSERT_FALSE(device_token.empty());
  ASSERT_FALSE(carried_codes().empty());
  // Codes, verifiers, nonces and tokens are all long base64url runs with
  // letters of both cases and digits; no diagnostic line carries one, the
  // backend's and the browser's included.
  const std::regex secret_like("[A-Za-z0-9_-]{32,}");
  auto logs = program_logs;
  logs.push_back(backend->output());
  logs.push_back(work_dir() / "browser.log");
  for (const auto& log : logs) {
    std::string text = read_file(log);
    EXPECT_EQ(text.find(device_token), std::string::npos) << log << " carries the device token";
    for (const auto& code : carried_codes()) EXPECT_EQ(text.find(code), std::string::npos) << log << " carries a code";
    for (std::sregex_iterator it(text.begin(), text.end(), secret_like), end; it != end; ++it) {
      std::string run = it->str();
      bool mixed = std::any_of(run.begin(), run.end(), ::isdigit) && std::any_of(run.begin(), run.end(), ::islower) &&
                   std::any_of(run.begin(), run.end(), ::isupper);
      EXPECT_FALSE(mixed) << log << " carries a secret-like text beginning " << run.substr(0, 4);
    }
  }
}

}  // namespace
}  // namespace solvane::e2e
