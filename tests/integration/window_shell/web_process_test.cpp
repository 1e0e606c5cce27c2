// A window whose web process dies under it (the OOM killer, a driver fault)
// comes back on the page it showed or was on its way to, never on one that
// could not be loaded, with a working bridge; one that keeps dying waits
// before it is loaded again, unless the user calls it up. A new web process
// holds none of the program's own descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "credentials/token_store.hpp"
#include "fakes/fakes.hpp"
#include "harness.hpp"
#include "main/tray.hpp"
#include "platform/linux/services.hpp"
#include "shell/asset_request.hpp"
#include "shell/services.hpp"
#include "support/process_descriptors.hpp"

namespace solvane::testing {
namespace {

const char* const SIGN_IN_HTML = "<!doctype html><title>sign-in page</title><p>sign in</p>";
// The review page keeps the keys that reached it, in the order pressed.
const char* const REVIEW_HTML =
    "<!doctype html><title>review page</title><p>counts</p>"
    "<script>window.keys = ''; addEventListener('keydown', (e) => { window.keys += e.key; });</script>";

std::unique_ptr<AppContext> make_context() {
  static TestAssets assets({{"/index.html", SIGN_IN_HTML}, {"/review.html", REVIEW_HTML}});
  return std::make_unique<AppContext>(build_app_context(assets.table()));
}

shell::WindowConfig window_config(const std::string& title) {
  shell::WindowConfig c;
  c.label = "main";
  c.start = shell::StartPage::app_path("index.html");
  c.title = title;
  c.inner_width = 640;
  c.inner_height = 480;
  return c;
}

const std::string STATUS_CALL =
    "try { return { ok: await window.__SOLVANE_SHELL__.core.invoke('solvane_status', {}) }; }"
    " catch (e) { return { err: e }; }";

// The text of a file under /proc; empty when it cannot be read (the process
// has ended meanwhile). Plain reads: a stream would throw on ESRCH.
std::string proc_text(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The live WebKitWebProcess children of this process. WebKit starts them
// itself (no sandbox launcher in between here); the kernel's short command
// name is cut at 15 characters, so the name is taken from the command line.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != getpid() || state == 'Z') continue;
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(argv0).filename() == "WebKitWebProcess") found.push_back(std::stoi(name));
  }
  return found;
}

// SIGKILLs every web process of the test program (the window's among them);
// false when there was none.
bool kill_web_processes() {
  auto pids = web_processes();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return !pids.empty();
}

std::vector<std::string> web_process_lines(const fakes::LogCapture& log) {
  std::vector<std::string> lines;
  for (auto& line : log.lines())
    if (line.find("web process") != std::string::npos) lines.push_back(line);
  return lines;
}

bool wait_for_line(const fakes::LogCapture& log, const std::string& line, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!log.contains(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits until the log holds `count` lines about web processes.
bool wait_for_lines(const fakes::LogCapture& log, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (web_process_lines(log).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string CRASH_LINE = "[solvane-window] web process of window main crashed; reloading";
const std::string LIMIT_LINE = "[solvane-window] web process of window main ended 3 times within 60s; reloading in 30s";
const std::string NOW_LINE = "[solvane-window] web process of window main is gone; reloading now";
const std::string AFTER_WAIT_LINE = "[solvane-window] web process of window main is gone; reloading after the wait";

// Marks the page the window titled `title` shows and kills the web
// processes. Only once the page has answered: WebKit ends the whole program
// when a web process dies before it has told its process id.
bool mark_and_kill(const shell::AppHandle& app, const std::string& title) {
  eval(app, title, "window.beforeKill = true; return null;");
  return kill_web_processes();
}

// Whether the window titled `title` shows the page titled `page` again, in a
// new web process (the mark is gone), within `timeout`.
bool page_back(const shell::AppHandle& app, const std::string& title, const std::string& page,
               std::chrono::milliseconds timeout = 20s) {
  return wait_until(app, title, "document.title === '" + page + "' && !window.beforeKill", timeout);
}

// Runs xdotool with `args`; its output, or nullopt when it failed.
std::optional<std::string> xdotool(std::vector<std::string> args) {
  std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                                &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

class WebProcess : public ::testing::Test {
 protected:
  RecordingHandler recorder;
  fakes::LogCapture log;

  // Kills the web process of the window titled `title`, on the page titled
  // `page`, three times in a row: twice the page comes back at once, and the
  // third time the window waits before it loads the page again.
  bool three_quick_deaths(const shell::AppHandle& app, const std::string& title, const std::string& page) {
    if (!wait_until(app, title, "document.title === '" + page + "'")) return false;
    for (int round = 1; round <= 2; ++round) {
      if (!mark_and_kill(app, title) || !page_back(app, title, page)) return false;
    }
    return mark_and_kill(app, title) && wait_for_lines(log, 3);
  }
};

// Signed out (no device token), nothing navigates the window on its own; the
// bridge answers solvane_status with device "back".
class SignedOutWebProcess : public WebProcess {
 protected:
  SignedOutWebProcess() {
    shell::Services services;
    services.vault = std::make_shared<fakes::FakeVault>();
    shell::install_services(std::move(services));
    set_session_token(std::nullopt);
    recorder.answers["solvane_status"] = json{{"device", "back"}};
  }
  ~SignedOutWebProcess() override { shell::install_services(shell::Services{}); }

  ShellRun signed_out_run(const std::string& title) {
    ShellRun run;
    run.handler = recorder.handler();
    run.window = window_config(title);
    return run;
  }
};

TEST_F(WebProcess, KilledProcessIsReplacedOnTheSamePageAndTheBridgeAnswers) {
  recorder.answers["solvane_status"] = json{{"device", "restored"}};
  ShellRun run;
  run.handler = recorder.handler();
  run.window = window_config("killed");
  run.drive = [&](const shell::AppHandle& app) {
    auto window = app->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_until(app, "killed", "document.title === 'sign-in page'"));
    // Away from the start page, so that the page shown is what comes back.
    ASSERT_TRUE(window->navigate(shell::local_asset_url("review.html")));
    ASSERT_TRUE(wait_until(app, "killed", "document.title === 'review page'"));
    const json history = eval(app, "killed", "return history.length;");
    eval(app, "killed", "window.beforeKill = true; return null;");

    ASSERT_TRUE(kill_web_processes());
    EXPECT_TRUE(wait_until(app, "killed", "document.title === 'review page' && !window.beforeKill"))
        << "the window was not restored";
    // In the place of its own entry in the view's history, not as a new one.
    EXPECT_EQ(eval(app, "killed", "return history.length;"), history);
    EXPECT_EQ(eval(app, "killed", STATUS_CALL), (json{{"ok", {{"device", "restored"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  // One kill, one line: the reload is not taken for a death of its own.
  EXPECT_EQ(web_process_lines(log), std::vector<std::string>{CRASH_LINE});
}

// The tray's reload (like every other way of calling the window up) must
// bring back a page whose process kept dying, rather than leave it to the
// wait.
TEST_F(SignedOutWebProcess, ThreeQuickDeathsWaitButTheTraysReloadBringsThePageBack) {
  ShellRun run = signed_out_run("dying");
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(three_quick_deaths(app, "dying", "sign-in page"));
    // Not loaded again yet: no web process comes up for it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(web_processes().empty());

    app->run_on_main_wait([&] { on_tray_menu_event(app, "reload"); });
    ASSERT_TRUE(page_back(app, "dying", "sign-in page")) << "the tray's reload did not bring the page back";
    EXPECT_EQ(eval(app, "dying", STATUS_CALL), (json{{"ok", {{"device", "back"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_EQ(web_process_lines(log), (std::vector<std::string>{CRASH_LINE, CRASH_LINE, LIMIT_LINE, NOW_LINE}));
}

// A window whose web process kept dying shows its last frame and looks
// alive: a key or a button pressed in it (real X input) loads the page it
// showed at once, as a summon does, and the key still goes on to the page.
TEST_F(SignedOutWebProcess, AKeyOrAClickInAWindowThatWaitsLoadsThePageAtOnce) {
  ShellRun run = signed_out_run("pressed");
  run.drive = [&](const shell::AppHandle& app) {
    // Away from the start page, so that the page shown is what comes back.
    ASSERT_TRUE(wait_until(app, "pressed", "document.title === 'sign-in page'"));
    ASSERT_TRUE(app->get_window("main")->navigate(shell::local_asset_url("review.html")));
    ASSERT_TRUE(three_quick_deaths(app, "pressed", "review page"));

    const auto found = xdotool({"search", "--onlyvisible", "--name", "^pressed$"});
    ASSERT_TRUE(found);
    const std::string xid = found->substr(0, found->find('\n'));
    // The wait is 30 s: only the key press can bring the page back this soon.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", xid}));
    ASSERT_TRUE(xdotool({"key", "x"}));
    ASSERT_TRUE(page_back(app, "pressed", "review page", 10s)) << "the key press did not bring the page back";
    EXPECT_EQ(eval(app, "pressed", STATUS_CALL), (json{{"ok", {{"device", "back"}}}}));
    // The window takes no key for itself. The key that restored the page came
    // before the page could see it: the next one must reach it.
    ASSERT_TRUE(xdotool({"key", "y"}));
    EXPECT_TRUE(wait_until(app, "pressed", "window.keys.includes('y')", 5s)) << "the key did not reach the page";

    // The new process dies at once: the wait doubles, and a click ends it.
    ASSERT_TRUE(mark_and_kill(app, "pressed"));
    ASSERT_TRUE(wait_for_line(log, "[solvane-window] web process of window main crashed; reloading in 60s"));
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid, "100", "100", "click", "1"}));
    ASSERT_TRUE(page_back(app, "pressed", "review page", 10s)) << "the click did not bring the page back";
    EXPECT_EQ(eval(app, "pressed", STATUS_CALL), (json{{"ok", {{"device", "back"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_EQ(
      web_process_lines(log),
      (std::vector<std::string>{CRASH_LINE, CRASH_LINE, LIMIT_LINE, NOW_LINE,
                                "[solvane-window] web process of window main crashed; reloading in 60s", NOW_LINE}));
}

// The waits of a window with short ones: a wait runs out and the page comes
// back; a process that dies soon after its start doubles the wait (up to the
// longest); a navigation ends a pending wait; and so does the window's end,
// after which nothing is loaded.
TEST_F(WebProcess, WaitsRunOutDoubleAndEndWithANavigationOrTheWindow) {
  ShellRun run;
  run.window = window_config("paced");
  run.window.web_process_pacing = {.span = 6s, .first_wait = 2s, .longest_wait = 3s};
  std::vector<std::string> lines;
  run.drive = [&](const shell::AppHandle& app) {
    auto window = app->get_window("main");  // kept past the window's end
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_until(app, "paced", "document.title === 'sign-in page'"));
    ASSERT_TRUE(mark_and_kill(app, "paced"));
    ASSERT_TRUE(page_back(app, "paced", "sign-in page"));
    const auto second_death = std::chrono::steady_clock::now();
    ASSERT_TRUE(mark_and_kill(app, "paced"));
    ASSERT_TRUE(page_back(app, "paced", "sign-in page"));
    ASSERT_TRUE(mark_and_kill(app, "paced"));
    ASSERT_TRUE(
        wait_for_line(log, "[solvane-window] web process of window main ended 3 times within 6s; reloading in 2s"));
    ASSERT_TRUE(page_back(app, "paced", "sign-in page", 10s)) << "the page did not come back after the wait";

    // The process started when the wait ran out dies within the span of its
    // start, but more than the span after the last process started before
    // the wait: only a start counted from the wait's end doubles the wait.
    std::this_thread::sleep_until(second_death + 7s);
    ASSERT_TRUE(mark_and_kill(app, "paced"));
    const std::string doubled = "[solvane-window] web process of window main crashed; reloading in 3s";
    ASSERT_TRUE(wait_for_line(log, doubled));

    // A navigation loads a page at once: the wait has nothing left to do.
    ASSERT_TRUE(window->navigate(shell::local_asset_url("review.html")));
    ASSERT_TRUE(wait_until(app, "paced", "document.title === 'review page'"));
    eval(app, "paced", "window.afterNavigation = true; return null;");
    std::this_thread::sleep_for(4500ms);  // past the wait, which may fire up to 3.75 s after it was set
    EXPECT_EQ(eval(app, "paced", "return !!window.afterNavigation;"), true) << "the page was loaded again";

    // The process the navigation started dies soon: a wait again, pending
    // when the window ends.
    ASSERT_TRUE(mark_and_kill(app, "paced"));
    ASSERT_TRUE(wait_for_lines(log, 6));
    lines = web_process_lines(log);
    app->run_on_main_wait([] { gtk_widget_destroy(GTK_WIDGET(find_window("paced"))); });
    EXPECT_FALSE(app->get_window("main"));
    std::this_thread::sleep_for(4500ms);
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{CRASH_LINE, CRASH_LINE,
                                             "[solvane-window] web process of window main ended 3 times within 6s; "
                                             "reloading in 2s",
                                             AFTER_WAIT_LINE,
                                             "[solvane-window] web process of window main crashed; "
                                             "reloading in 3s",
                                             "[solvane-window] web process of window main crashed; reloading in 3s"}));
  // Nothing was loaded for the window once it had ended.
  EXPECT_EQ(web_process_lines(log), lines);
}

// A window whose process kept dying comes back, when its wait runs out, on
// the page it showed rather than the one it started on, either way round, and
// where that page had moved within its document.
TEST_F(WebProcess, AfterAWaitTheWindowComesBackOnThePageItShowed) {
  struct Case {
    const char* start;
    const char* start_title;
    const char* shown;  // the page the window is sent to
    const char* shown_title;
    const char* moved;  // where it then moves by history.pushState; empty for nowhere
  } cases[] = {
      {"index.html", "sign-in page", "review.html", "review page", ""},
      {"review.html", "review page", "index.html", "sign-in page", ""},
      {"index.html", "sign-in page", "review.html", "review page", "review.html?tab=counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("started on ") + c.start + ", showing " + c.shown + " " + c.moved);
    const std::string expected = shell::local_asset_url(*c.moved ? c.moved : c.shown);
    log.clear();
    ShellRun run;
    run.window = window_config("waited");
    run.window.start = shell::StartPage::app_path(c.start);
    run.window.web_process_pacing = {.span = 60s, .first_wait = 1s, .longest_wait = 1s};
    run.drive = [&](const shell::AppHandle& app) {
      auto window = app->get_window("main");
      ASSERT_TRUE(window);
      ASSERT_TRUE(wait_until(app, "waited", std::string("document.title === '") + c.start_title + "'"));
      ASSERT_TRUE(window->navigate(shell::local_asset_url(c.shown)));
      ASSERT_TRUE(wait_until(app, "waited", std::string("document.title === '") + c.shown_title + "'"));
      if (*c.moved) eval(app, "waited", std::string("history.pushState(null, '', '") + c.moved + "'); return null;");
      const json history = eval(app, "waited", "return history.length;");
      ASSERT_TRUE(three_quick_deaths(app, "waited", c.shown_title));
      EXPECT_TRUE(page_back(app, "waited", c.shown_title, 10s)) << "the wait ran out on another page";
      EXPECT_EQ(eval(app, "waited", "return location.href;"), expected);
      EXPECT_EQ(eval(app, "waited", "return history.length;"), history);
      EXPECT_TRUE(wait_for_line(log, AFTER_WAIT_LINE));
    };
    EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  }
}

// A server in a process of its own, so that every socket of this process is
// the program's. It answers GET /NAME (any path) with a small page titled
// NAME, the path's last segment, that reads "ok". GET /to/PATH redirects to
// /PATH the first time, as a sign-in's one-time code does; later it answers
// a page titled "spent". A request under /held/ stalls: the server tells the
// test that it has come in and answers it only when the test lets one through
// or releases them all. Connections are kept open.
class PageServer {
 public:
  PageServer() {
    int seen[2], release[2];
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(seen, O_CLOEXEC) != 0 ||
        ::pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(seen[0]);
      ::close(release[1]);
      serve(fd, seen[1], release[0]);  // never returns
    }
    ::close(fd);
    ::close(seen[1]);
    ::close(release[0]);
    seen_ = seen[0];
    release_ = release[1];
    port = ntohs(addr.sin_port);
  }
  ~PageServer() {
    stop();
    if (seen_ >= 0) ::close(seen_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Waits until a held request has come in.
  bool request_seen(std::chrono::milliseconds timeout) {
    pollfd p{seen_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(seen_, &byte, 1) == 1;
  }
  // Answers the held request that came in first, or else the next one.
  void let_one_through() {
    if (release_ >= 0) (void)!::write(release_, "r", 1);
  }
  // Answers every held request, and from now on every request at once.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }
  // Ends the server: its port refuses connections from now on.
  void stop() {
    release();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::uint16_t port = 0;

 private:
  // The child uses system calls and async-signal-safe functions only, since
  // the parent has threads.
  static constexpr int MAX_CONNECTIONS = 16;
  static constexpr std::size_t MAX_PATH = 200;

  static std::size_t put(char* out, std::size_t at, const char* text, std::size_t len) {
    std::memcpy(out + at, text, len);
    return at + len;
  }
  static std::size_t put(char* out, std::size_t at, const char* text) { return put(out, at, text, std::strlen(text)); }
  static std::size_t put(char* out, std::size_t at, std::size_t value) {
    char reversed[20];
    std::size_t n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) out[at++] = reversed[--n];
    return at;
  }

  static bool is_held(const char* path, std::size_t path_len) {
    return path_len >= 6 && std::memcmp(path, "/held/", 6) == 0;
  }

  // The answer to a request for `path` (at most MAX_PATH bytes) in `out`,
  // which holds 512 bytes; returns its length.
  static std::size_t answer(const char* path, std::size_t path_len, bool& redirected, char* out) {
    std::size_t name = path_len;
    while (name > 0 && path[name - 1] != '/') --name;
    if (path_len >= 4 && std::memcmp(path, "/to/", 4) == 0) {
      if (!redirected) {
        redirected = true;
        std::size_t n = put(out, 0, "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: ");
        n = put(out, n, path + 3, path_len - 3);
        return put(out, n, "\r\n\r\n");
      }
      path = "spent";
      path_len = 5;
      name = 0;
    }
    static const char head[] = "<!doctype html><title>";
    static const char tail[] = "</title><p>ok</p>";
    std::size_t n = put(out, 0, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n");
    // Never from a cache: a held page loaded again is asked for again.
    if (is_held(path, path_len)) n = put(out, n, "Cache-Control: no-store\r\n");
    n = put(out, n, "Content-Length: ");
    n = put(out, n, std::strlen(head) + (path_len - name) + std::strlen(tail));
    n = put(out, n, "\r\n\r\n");
    n = put(out, n, head);
    n = put(out, n, path + name, path_len - name);
    return put(out, n, tail);
  }

  [[noreturn]] static void serve(int listener, int seen, int release) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct Connection {
      int fd = -1;
      unsigned long held_since = 0;  // 0: nothing held
      char path[MAX_PATH];
      std::size_t path_len = 0;
    } connections[MAX_CONNECTIONS];
    unsigned long arrivals = 0, passes = 0;
    bool released = false, redirected = false;
    char buffer[4096], reply[512];
    for (;;) {
      pollfd polled[MAX_CONNECTIONS + 2];
      polled[0] = {listener, POLLIN, 0};
      // Until the test closes its end of the pipe.
      polled[1] = {released ? -1 : release, POLLIN, 0};
      for (int i = 0; i < MAX_CONNECTIONS; ++i) polled[i + 2] = {connections[i].fd, POLLIN, 0};
      if (::poll(polled, MAX_CONNECTIONS + 2, -1) < 0) continue;
      if (polled[0].revents & POLLIN) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int slot = 0;
        while (slot < MAX_CONNECTIONS && connections[slot].fd >= 0) ++slot;
        if (slot < MAX_CONNECTIONS)
          connections[slot] = {conn, 0, {}, 0};
        else if (conn >= 0)
          ::close(conn);
      }
      if (polled[1].revents) {
        char byte;
        if (::read(release, &byte, 1) == 1)
          ++passes;
        else
          released = true;
      }
      for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        Connection& c = connections[i];
        if (c.fd < 0 || !polled[i + 2].revents) continue;
        // One request per read is enough for these small GETs.
        const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(c.fd);
          c = {};
          continue;
        }
        // "GET /path?query HTTP/1.1": the path.
        const char* const end = buffer + got;
        const char* path = static_cast<const char*>(std::memchr(buffer, ' ', static_cast<std::size_t>(got)));
        std::size_t len = 0;
        if (path++)
          while (path + len < end && path[len] != ' ' && path[len] != '?' && len < MAX_PATH) ++len;
        c.path_len = len;
        if (len) std::memcpy(c.path, path, len);
        if (is_held(c.path, len)) {
          (void)!::write(seen, "s", 1);
          c.held_since = ++arrivals;
        }
      }
      // Answers what may be answered, the held requests in the order they
      // came.
      for (;;) {
        Connection* next = nullptr;
        for (auto& c : connections)
          if (c.fd >= 0 && c.path_len && (!c.held_since || released || passes) &&
              (!next || c.held_since < next->held_since))
            next = &c;
        if (!next) break;
        if (next->held_since && !released) --passes;
        if (::write(next->fd, reply, answer(next->path, next->path_len, redirected, reply)) < 0) {
          ::close(next->fd);
          *next = {};
          continue;
        }
        next->held_since = 0;
        next->path_len = 0;
      }
    }
  }
  pid_t pid_ = -1;
  int seen_ = -1;
  int release_ = -1;
};

// JavaScript with which a page goes to `url` by itself: by a click on a link,
// or by a script that sets its location.
std::string click_link_to(const std::string& url) {
  return "const a = document.createElement('a'); a.href = '" + url + "'; document.body.append(a); a.click();" +
         " return null;";
}
std::string set_location_to(const std::string& url) { return "location.href = '" + url + "'; return null;"; }

// A page that goes to another by itself (by a link, a script, the server's
// redirect or its history) is where its window comes back after the wait that
// follows repeated deaths of its web process, as after a navigation the
// program asked for.
TEST_F(WebProcess, APageThatNavigatesByItselfComesBackWhereItWent) {
  without_proxies();
  PageServer server;
  ASSERT_NE(server.port, 0);
  server.release();
  const std::string review = shell::local_asset_url("review.html");
  struct Step {
    std::string script;
    std::string title;  // of the page it goes to
  };
  const struct {
    const char* how;
    std::vector<Step> steps;
    std::string target;
  } cases[] = {
      {"a link", {{click_link_to(review), "review page"}}, review},
      {"a script", {{set_location_to(review), "review page"}}, review},
      {"the server's redirect", {{click_link_to(server.url("/to/landing")), "landing"}}, server.url("/landing")},
      {"its history",
       {{click_link_to(server.url("/landing")), "landing"},
        {click_link_to(server.url("/other")), "other"},
        {"history.back(); return null;", "landing"}},
       server.url("/landing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("gone by ") + c.how);
    log.clear();
    ShellRun run;
    run.window = window_config("wandered");
    run.window.web_process_pacing = {.span = 60s, .first_wait = 1s, .longest_wait = 1s};
    run.drive = [&](const shell::AppHandle& app) {
      SCOPED_TRACE(std::string("gone by ") + c.how);
      ASSERT_TRUE(wait_until(app, "wandered", "document.title === 'sign-in page'"));
      for (const auto& step : c.steps) {
        eval(app, "wandered", step.script);
        ASSERT_TRUE(wait_until(app, "wandered", "document.title === '" + step.title + "'"));
      }
      const std::string& title = c.steps.back().title;
      const json history = eval(app, "wandered", "return history.length;");
      ASSERT_TRUE(three_quick_deaths(app, "wandered", title));
      EXPECT_TRUE(page_back(app, "wandered", title, 10s))
          << "the wait ran out on " << eval(app, "wandered", "return location.href;");
      EXPECT_EQ(eval(app, "wandered", "return location.href;"), c.target);
      EXPECT_EQ(eval(app, "wandered", "return history.length;"), history);
      EXPECT_TRUE(wait_for_line(log, AFTER_WAIT_LINE));
    };
    EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  }
}

// A web process that dies while a page is on its way, whether the program
// asked for it or its page went to it by itself (by a link, a script, the
// server's redirect), is replaced on that page: not on the page shown
// before, nor by asking again for a redirect that may be spent.
TEST_F(WebProcess, AProcessThatDiesWhileAPageLoadsIsReplacedOnThatPage) {
  without_proxies();
  using Go = std::function<void(const shell::AppHandle&, const std::string& url)>;
  auto by_page = [](std::string (*script)(const std::string&)) -> Go {
    return [script](const shell::AppHandle& app, const std::string& url) { eval(app, "following", script(url)); };
  };
  const Go by_program = [](const shell::AppHandle& app, const std::string& url) {
    ASSERT_TRUE(app->get_window("main")->navigate(url));
  };
  const struct {
    const char* how;
    Go go;
    const char* path;  // asked of the server
  } cases[] = {
      {"the program", by_program, "/held/target"},
      {"a link", by_page(click_link_to), "/held/target"},
      {"a script", by_page(set_location_to), "/held/target"},
      {"the server's redirect", by_page(click_link_to), "/to/held/target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("gone by ") + c.how);
    log.clear();
    PageServer server;
    ASSERT_NE(server.port, 0);
    const std::string held = server.url("/held/target");
    ShellRun run;
    run.window = window_config("following");
    run.drive = [&](const shell::AppHandle& app) {
      SCOPED_TRACE(std::string("gone by ") + c.how);
      ASSERT_TRUE(wait_until(app, "following", "document.title === 'sign-in page'"));
      c.go(app, server.url(c.path));
      const bool requested = server.request_seen(10s);
      if (requested) {
        EXPECT_TRUE(kill_web_processes());
      }
      server.release();
      ASSERT_TRUE(requested) << "the page's request did not reach the server";
      EXPECT_TRUE(wait_until(app, "following", "location.href === '" + held + "' && document.title === 'target'"))
          << "the window came back on " << eval(app, "following", "return location.href;");
    };
    EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
    EXPECT_EQ(web_process_lines(log), std::vector<std::string>{CRASH_LINE});
  }
}

// Holds the next navigation the view of the window titled `title` decides on
// (main thread), until dropped.
class HeldNavigation {
 public:
  HeldNavigation(const shell::AppHandle& app, const std::string& title) : app_(app) {
    app_->run_on_main_wait([&] {
      view_ = find_view(title);
      if (view_) handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
    });
  }
  ~HeldNavigation() {
    app_->run_on_main_wait([&] {
      if (handler_) g_signal_handler_disconnect(view_, handler_);
      if (decision_) {
        webkit_policy_decision_ignore(decision_);
        g_object_unref(decision_);
      }
    });
  }
  bool held(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!held_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    auto* self = static_cast<HeldNavigation*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || self->decision_) return FALSE;
    self->decision_ = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    self->held_ = true;
    return TRUE;  // decided later
  }
  shell::AppHandle app_;
  WebKitWebView* view_ = nullptr;  // main thread only, as the two below
  gulong handler_ = 0;
  WebKitPolicyDecision* decision_ = nullptr;
  std::atomic<bool> held_{false};
};

// A web process that dies again while the load that restores its page has not
// committed (before the page is asked of its server, or while its answer is on
// its way) is replaced on that page once more, not on the start page.
TEST_F(WebProcess, AProcessThatDiesWhileItsPageIsRestoredIsReplacedOnThatPageAgain) {
  without_proxies();
  for (const bool before_request : {true, false}) {
    SCOPED_TRACE(before_request ? "dies before the page is asked for" : "dies while the page's answer is held");
    log.clear();
    PageServer server;
    ASSERT_NE(server.port, 0);
    const std::string held = server.url("/held/page");
    ShellRun run;
    run.window = window_config("again");
    run.drive = [&](const shell::AppHandle& app) {
      SCOPED_TRACE(before_request ? "dies before the page is asked for" : "dies while the page's answer is held");
      ASSERT_TRUE(wait_until(app, "again", "document.title === 'sign-in page'"));
      eval(app, "again", click_link_to(held));
      ASSERT_TRUE(server.request_seen(10s));
      server.let_one_through();
      ASSERT_TRUE(wait_until(app, "again", "document.title === 'page'"));
      bool restoring = false;
      {
        std::optional<HeldNavigation> navigation;
        if (before_request) {
          server.release();
          navigation.emplace(app, "again");
        }
        // The page is loaded again at once, and held.
        ASSERT_TRUE(mark_and_kill(app, "again"));
        restoring = before_request ? navigation->held(10s) : server.request_seen(10s);
        if (restoring) {
          EXPECT_TRUE(kill_web_processes());
        }
      }
      server.release();
      ASSERT_TRUE(restoring) << "the restoring load did not come";
      EXPECT_TRUE(page_back(app, "again", "page"))
          << "the window came back on " << eval(app, "again", "return location.href;");
      EXPECT_EQ(eval(app, "again", "return location.href;"), held);
    };
    EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
    EXPECT_EQ(web_process_lines(log), (std::vector<std::string>{CRASH_LINE, CRASH_LINE}));
  }
}

// A page that could not be loaded at all (its server refused the connection),
// whether the page or the program asked for it, is not one to come back to: a
// web process that dies on the error page shown in its place is replaced on
// the page shown before.
TEST_F(WebProcess, APageThatFailedToLoadIsNotComeBackTo) {
  without_proxies();
  // A port bound but not listening refuses connections.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_TRUE(closed >= 0 && ::bind(closed, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/gone";
  const std::string review = shell::local_asset_url("review.html");
  for (const bool by_page : {true, false}) {
    SCOPED_TRACE(by_page ? "asked for by the page" : "asked for by the program");
    log.clear();
    ShellRun run;
    run.window = window_config("failed");
    run.drive = [&](const shell::AppHandle& app) {
      SCOPED_TRACE(by_page ? "asked for by the page" : "asked for by the program");
      auto window = app->get_window("main");
      ASSERT_TRUE(window);
      ASSERT_TRUE(wait_until(app, "failed", "document.title === 'sign-in page'"));
      eval(app, "failed", click_link_to(review));
      ASSERT_TRUE(wait_until(app, "failed", "document.title === 'review page'"));
      if (by_page)
        eval(app, "failed", click_link_to(refused));
      else
        ASSERT_TRUE(window->navigate(refused));
      // WebKit's error page, under the failed page's URI.
      ASSERT_TRUE(wait_until(app, "failed", "document.title !== 'review page'"));
      const auto url = window->url();
      ASSERT_TRUE(url && *url == refused) << (url ? *url : url.error());
      ASSERT_TRUE(mark_and_kill(app, "failed"));
      EXPECT_TRUE(page_back(app, "failed", "review page"))
          << "the window came back on " << window->url().value_or("no page");
      EXPECT_EQ(eval(app, "failed", "return location.href;"), review);
    };
    EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
    EXPECT_EQ(web_process_lines(log), std::vector<std::string>{CRASH_LINE});
  }
  ::close(closed);
}

// A page the window showed stays the one to come back to when the load that
// restores it fails (its server is away for a while): the next new web
// process asks for it again, not for the start page.
TEST_F(WebProcess, APageWhoseRestoreFailedIsAskedForAgain) {
  without_proxies();
  PageServer server;
  ASSERT_NE(server.port, 0);
  server.release();
  const std::string page = server.url("/held/page");  // never from a cache
  ShellRun run;
  run.window = window_config("away");
  run.drive = [&](const shell::AppHandle& app) {
    auto window = app->get_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_until(app, "away", "document.title === 'sign-in page'"));
    eval(app, "away", click_link_to(page));
    ASSERT_TRUE(wait_until(app, "away", "document.title === 'page'"));
    server.stop();
    for (int death = 1; death <= 2; ++death) {
      SCOPED_TRACE(death);
      ASSERT_TRUE(mark_and_kill(app, "away"));
      // WebKit's error page, under the page's URI.
      EXPECT_TRUE(wait_until(app, "away", "!window.beforeKill && document.title !== 'sign-in page'"))
          << "the window came back on " << eval(app, "away", "return document.title;");
      const auto url = window->url();
      EXPECT_TRUE(url && *url == page) << (url ? *url : url.error());
    }
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_EQ(web_process_lines(log), (std::vector<std::string>{CRASH_LINE, CRASH_LINE}));
}

// The descriptors of process `child` that share an open file with one of this
// process: the same open file description, inherited or passed (kcmp tells;
// the link's target would take two opens of /dev/null for one). As "fd ->
// target" texts. The standard streams are left out: WebKit hands the
// program's to its processes on purpose.
std::vector<std::string> shared_with_this_process(pid_t child) {
  const auto own = process_descriptors();
  std::vector<std::string> shared;
  for (const auto& [fd, target] : process_descriptors(child)) {
    if (fd <= STDERR_FILENO) continue;
    for (const auto& [own_fd, own_target] : own) {
      if (::syscall(SYS_kcmp, child, ::getpid(), KCMP_FILE, fd, own_fd) == 0) {
        shared.push_back(std::to_string(fd) + " -> " + target);
        break;
      }
    }
  }
  return shared;
}

// A web process that the window starts again while the program talks to its
// backend inherits nothing of the program: neither the connection nor the
// HTTP library's own sockets, nor files that libraries of the program opened
// without close-on-exec.
TEST_F(WebProcess, ANewWebProcessHoldsNoneOfTheProgramsDescriptors) {
  ASSERT_EQ(::syscall(SYS_kcmp, ::getpid(), ::getpid(), KCMP_FILE, 1, 1), 0) << "kcmp is needed to compare open files";
  without_proxies();
  PageServer server;
  ASSERT_NE(server.port, 0);
  auto client = platform::make_curl_http_factory()->make(30s);
  ASSERT_TRUE(client) << client.error();

  ShellRun run;
  run.window = window_config("inherits");
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "inherits", "document.title === 'sign-in page'"));
    // The client's first transfer, held by the server while the window's
    // web process dies and the window starts a new one.
    std::optional<shell::Expected<shell::HttpResponse>> reply;
    std::thread transfer([&] { reply = (*client)->get(server.url("/held/api"), {}); });
    const bool held = server.request_seen(10s);
    if (held) {
      // A file opened without close-on-exec, as a library of the program
      // may, while the window shows its page. Nothing marks it before the
      // window's next load does: the client marks when a transfer ends, and
      // this one is held.
      const int loose = ::open("/dev/null", O_RDONLY);
      EXPECT_GE(loose, 0);
      eval(app, "inherits", "window.beforeKill = true; return null;");
      EXPECT_TRUE(kill_web_processes());
      EXPECT_TRUE(wait_until(app, "inherits", "document.title === 'sign-in page' && !window.beforeKill"));
      const auto fresh = web_processes();
      EXPECT_FALSE(fresh.empty());
      for (pid_t pid : fresh) {
        EXPECT_EQ(shared_with_this_process(pid), std::vector<std::string>{})
            << "web process " << pid << " holds these of the program's descriptors";
      }
      if (loose >= 0) ::close(loose);
    }
    server.release();
    transfer.join();
    ASSERT_TRUE(held) << "the request did not reach the server";
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
    EXPECT_EQ((*reply)->status, 200);
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
}

TEST_F(WebProcess, ProcessEndedByTheProgramIsNotACrash) {
  ShellRun run;
  run.window = window_config("ended");
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "ended", "document.title === 'sign-in page'"));
    app->run_on_main_wait([] { webkit_web_view_terminate_web_process(find_view("ended")); });
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(web_processes().empty()) << "the page was loaded again";
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  EXPECT_TRUE(web_process_lines(log).empty());
}

}  // namespace
}  // namespace solvane::testing
