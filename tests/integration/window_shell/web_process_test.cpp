// A window whose web process dies under it (the OOM killer, a driver fault)
// comes back on the page it showed, with a working bridge; one that keeps
// dying waits before it is loaded again, unless the user calls it up. A new
// web process holds none of the program's own sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "credentials/token_store.hpp"
#include "fakes/fakes.hpp"
#include "harness.hpp"
#include "main/tray.hpp"
#include "platform/linux/services.hpp"
#include "shell/asset_request.hpp"
#include "shell/services.hpp"

namespace solvane::testing {
namespace {

const char* const SIGN_IN_HTML = "<!doctype html><title>sign-in page</title><p>sign in</p>";
const char* const REVIEW_HTML = "<!doctype html><title>review page</title><p>counts</p>";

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

// The live WebKitWebProcess children of this process. WebKit starts them
// itself (no sandbox launcher in between here); the kernel's short command
// name is cut at 15 characters, so the name is taken from the command line.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != getpid() || state == 'Z') continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline_file, argv0, '\0');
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

const std::string CRASH_LINE = "[solvane-window] web process of window main crashed; reloading";
const std::string LIMIT_LINE = "[solvane-window] web process of window main ended 3 times within 60s; reloading in 30s";

class WebProcess : public ::testing::Test {
 protected:
  RecordingHandler recorder;
  fakes::LogCapture log;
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
    eval(app, "killed", "window.beforeKill = true; return null;");

    ASSERT_TRUE(kill_web_processes());
    EXPECT_TRUE(wait_until(app, "killed", "document.title === 'review page' && !window.beforeKill"))
        << "the window was not restored";
    EXPECT_EQ(eval(app, "killed", STATUS_CALL), (json{{"ok", {{"device", "restored"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  // One kill, one line: the reload is not taken for a death of its own.
  EXPECT_EQ(web_process_lines(log), std::vector<std::string>{CRASH_LINE});
}

// Signed out, nothing navigates the window on its own: the tray's reload
// (like every other way of calling the window up) must bring back a page
// whose process kept dying, rather than leave it to the wait.
TEST_F(WebProcess, ThreeQuickDeathsWaitButTheTraysReloadBringsThePageBackSignedOut) {
  shell::Services services;
  auto vault = std::make_shared<fakes::FakeVault>();  // no device token: signed out
  services.vault = vault;
  shell::install_services(std::move(services));
  set_session_token(std::nullopt);

  recorder.answers["solvane_status"] = json{{"device", "back"}};
  ShellRun run;
  run.handler = recorder.handler();
  run.window = window_config("dying");
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "dying", "document.title === 'sign-in page'"));
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      eval(app, "dying", "window.beforeKill = true; return null;");
      ASSERT_TRUE(kill_web_processes());
      ASSERT_TRUE(wait_until(app, "dying", "document.title === 'sign-in page' && !window.beforeKill"));
    }
    eval(app, "dying", "window.beforeKill = true; return null;");
    ASSERT_TRUE(kill_web_processes());
    ASSERT_TRUE(wait_for_line(log, LIMIT_LINE));
    // Not loaded again yet: no web process comes up for it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(web_processes().empty());

    app->run_on_main_wait([&] { on_tray_menu_event(app, "reload"); });
    ASSERT_TRUE(wait_until(app, "dying", "document.title === 'sign-in page' && !window.beforeKill"))
        << "the tray's reload did not bring the page back";
    EXPECT_EQ(eval(app, "dying", STATUS_CALL), (json{{"ok", {{"device", "back"}}}}));
  };
  EXPECT_EQ(run_app(make_context(), std::move(run)), 0);
  shell::install_services(shell::Services{});
  EXPECT_EQ(web_process_lines(log), (std::vector<std::string>{CRASH_LINE, CRASH_LINE, LIMIT_LINE,
                                                              "[solvane-window] web process of window main is gone; "
                                                              "reloading now"}));
}

// A server in a process of its own, so that every socket of this process is
// the program's: it answers each request on a connection with a short 200
// and keeps the connection open.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port = ntohs(addr.sin_port);
    pid_ = ::fork();
    if (pid_ == 0) serve(fd);  // never returns
    ::close(fd);
  }
  ~KeepAliveServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port = 0;

 private:
  // The child: system calls only, since the parent has threads.
  [[noreturn]] static void serve(int listener) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      char buffer[4096];
      // One request per read is enough for this client's small GETs.
      while (::read(conn, buffer, sizeof buffer) > 0) {
        if (::write(conn, reply, sizeof reply - 1) < 0) break;
      }
      ::close(conn);
    }
  }
  pid_t pid_ = -1;
};

// The inodes of the sockets that process `pid` ("self" for this one) holds.
std::set<std::string> socket_inodes(const std::string& pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) inodes.insert(target.string());
  }
  return inodes;
}

// A web process that WebKit starts after the program has talked to its
// backend inherits nothing of that: neither the kept-alive connection nor
// the HTTP library's own sockets.
TEST_F(WebProcess, ANewWebProcessHoldsNoneOfTheProgramsSockets) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
  KeepAliveServer server;
  ASSERT_NE(server.port, 0);
  auto client = platform::make_curl_http_factory()->make(5s);
  ASSERT_TRUE(client) << client.error();

  ShellRun run;
  run.window = window_config("inherits");
  run.drive = [&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_until(app, "inherits", "document.title === 'sign-in page'"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/api";
    for (int i = 0; i < 2; ++i) {
      auto reply = (*client)->get(url, {});
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_EQ(reply->status, 200);
    }

    eval(app, "inherits", "window.beforeKill = true; return null;");
    ASSERT_TRUE(kill_web_processes());
    ASSERT_TRUE(wait_until(app, "inherits", "document.title === 'sign-in page' && !window.beforeKill"));
    const auto fresh = web_processes();
    ASSERT_FALSE(fresh.empty());

    const auto own = socket_inodes("self");
    ASSERT_FALSE(own.empty());
    for (pid_t pid : fresh) {
      std::vector<std::string> shared;
      for (const auto& inode : socket_inodes(std::to_string(pid)))
        if (own.contains(inode)) shared.push_back(inode);
      EXPECT_TRUE(shared.empty()) << "web process " << pid << " holds " << shared.size()
                                  << " of the program's sockets, the first " << shared.front();
    }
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
