#pragma once
// In-memory fakes of every shell interface. Each implements the real
// interface and adds a small steering interface: tell it to fail, read back
// what it was asked to do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/services.hpp"

namespace solvane::shell {
// Readable values in test failures.
inline std::ostream& operator<<(std::ostream& os, VaultPrompt prompt) {
  return os << (prompt == VaultPrompt::Allowed ? "Allowed" : "Never");
}
}  // namespace solvane::shell

namespace solvane::fakes {

using shell::Expected;
using shell::Status;

// One queued failure per operation name: the next call of that operation
// fails with the text, later calls succeed again.
class FailureScript {
 public:
  void fail_next(const std::string& op, std::string text);
  void fail_always(const std::string& op, std::string text);
  void clear(const std::string& op);
  std::optional<std::string> take(const std::string& op);

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::string>> next_;
  std::map<std::string, std::string> always_;
};

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, std::string url);

  std::string label() const override { return label_; }
  Status navigate(std::string_view url) override;
  Expected<bool> restore_page() override;
  Expected<std::string> url() override;
  Expected<bool> is_visible() override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  void on_window_event(shell::WindowEventHandler handler) override;

  // Steering. Operation names: "navigate", "restore_page", "url",
  // "is_visible", "show", "hide", "unminimize", "set_focus".
  FailureScript failures;
  void set_visible(bool v);
  // A page whose web process has ended and waits to be loaded again; a
  // navigation or restore_page loads it.
  void set_page_gone(bool gone);
  bool page_gone() const;
  void set_minimized(bool m);
  void set_url(std::string url);
  bool visible() const;
  bool minimized() const;
  // Every call in order: "navigate <url>", "show", "hide", "unminimize",
  // "set_focus", "is_visible"; "restore_page" only when it loaded the page.
  std::vector<std::string> calls() const;
  void clear_calls();
  // Sends a close request to the handlers; true when one prevented it.
  bool request_close();
  void send_event(shell::WindowEvent::Kind kind);

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::string label_;
  std::string url_;
  bool visible_ = true;
  bool minimized_ = false;
  bool page_gone_ = false;
  std::vector<std::string> calls_;
  std::vector<shell::WindowEventHandler> handlers_;
};

class FakeTrayIcon : public shell::TrayIcon {
 public:
  explicit FakeTrayIcon(shell::TrayConfig config);
  std::string id() const override;
  Status set_icon(const shell::Image& image) override;
  Status set_tooltip(std::string_view text) override;

  FailureScript failures;  // "set_icon", "set_tooltip"
  shell::Image icon() const;
  std::string tooltip() const;
  int set_icon_calls() const;
  int set_tooltip_calls() const;
  const shell::TrayConfig& config() const { return config_; }

 private:
  mutable std::mutex mu_;
  shell::TrayConfig config_;
  shell::Image icon_;
  std::string tooltip_;
  int icon_calls_ = 0;
  int tooltip_calls_ = 0;
};

class FakeOpener : public shell::UrlOpener {
 public:
  Status open_url(std::string_view url) override;
  FailureScript failures;  // "open_url"
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeNotifications : public shell::Notifications {
 public:
  Status show(std::string_view title, std::string_view body) override;
  FailureScript failures;  // "show"
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class FakeAutostart : public shell::Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Expected<bool> is_enabled() override;
  FailureScript failures;  // "enable", "disable", "is_enabled"
  bool enabled() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
};

// The fake application. run_on_main and run_on_main_wait run the function at
// once on the calling thread (and count the calls); the run time is real.
class FakeApp : public shell::App, public std::enable_shared_from_this<FakeApp> {
 public:
  FakeApp();
  ~FakeApp() override;

  std::shared_ptr<shell::Window> get_window(std::string_view label) override;
  Expected<std::shared_ptr<shell::Window>> create_window(shell::WindowConfig config) override;
  Status create_tray(shell::TrayConfig config) override;
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override;
  // Decodes nothing: the "pixels" are the PNG bytes themselves, and width and
  // height come from the PNG header, so tests can tell pictures apart.
  Expected<shell::Image> decode_png(std::span<const std::uint8_t> png) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  bool run_on_main_wait(std::function<void()> fn) override;
  shell::Runtime& runtime() override;
  // Stops the run time, if one was made, on the calling thread. A fixture
  // calls it before it lets go of the app: a task that finishes late would
  // otherwise drop the last reference on one of the run time's own threads,
  // which cannot join itself, or reach fakes that are already gone.
  void stop_runtime();
  shell::UrlOpener& opener() override { return opener_; }
  shell::Notifications& notifications() override { return notifications_; }

  // Steering.
  template <class T>
  void manage(std::shared_ptr<T> v) {
    managed_.put<T>(std::move(v));
  }
  FailureScript failures;  // "create_window", "create_tray", "decode_png"
  std::shared_ptr<FakeWindow> add_window(const std::string& label,
                                         const std::string& url = "solvane://localhost/index.html");
  void remove_window(const std::string& label);
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);
  std::shared_ptr<FakeTrayIcon> fake_tray(const std::string& id);
  std::vector<shell::WindowConfig> created_windows() const;
  std::optional<int> exit_code() const;
  int main_thread_calls() const { return main_calls_.load(); }
  std::shared_ptr<FakeApp> handle() { return shared_from_this(); }
  shell::ManagedState& managed_state() { return managed_; }

  FakeOpener opener_;
  FakeNotifications notifications_;

 protected:
  const shell::ManagedState& managed() const override { return managed_; }

 private:
  mutable std::mutex mu_;
  shell::ManagedState managed_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>> trays_;
  std::vector<shell::WindowConfig> created_;
  std::optional<int> exit_code_;
  std::atomic<int> main_calls_{0};
  std::unique_ptr<shell::Runtime> runtime_;
};

class FakeVaultEntry;

// Entries keyed by (service, account). Operation names for failures:
// "open", "read", "write", "remove".
// While locked, a read that may not prompt fails with Locked "the keyring is
// locked" for an entry that exists; a read allowed to prompt stands for a
// user who types the password: it unlocks the vault and reads. Writes and
// removes do not look at the lock.
class FakeVault : public shell::CredentialVault {
 public:
  Expected<std::unique_ptr<shell::VaultEntry>> open(std::string_view service, std::string_view account) override;

  FailureScript failures;
  std::optional<std::string> secret(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, std::string secret);
  int operations(const std::string& op) const;  // "open", "read", "write", "remove"
  void set_locked(bool locked);
  bool locked() const;
  // What each read, in order, was allowed to do about a lock.
  std::vector<shell::VaultPrompt> read_prompts() const;

 private:
  friend class FakeVaultEntry;
  void count(const std::string& op);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<std::string, int> counts_;
  bool locked_ = false;
  std::vector<shell::VaultPrompt> read_prompts_;
};

// Scripted replies, in order; when the script is empty the client answers
// with a transport failure "no scripted reply".
class FakeHttp : public shell::HttpClientFactory {
 public:
  struct Request {
    std::string url;
    std::vector<shell::HttpHeader> headers;
  };
  Expected<std::unique_ptr<shell::HttpClient>> make(std::chrono::milliseconds total_timeout) override;

  FailureScript failures;  // "make"
  void reply(long status, std::string body);
  void reply_body_error(long status, std::string error);
  void reply_transport_error(std::string error);
  std::vector<Request> requests() const;
  int clients_made() const;
  std::chrono::milliseconds last_timeout() const;

 private:
  friend class FakeHttpClient;
  mutable std::mutex mu_;
  std::deque<Expected<shell::HttpResponse>> script_;
  std::vector<Request> requests_;
  int made_ = 0;
  std::chrono::milliseconds timeout_{0};
};

// Loopback listeners fed by the test: push() queues a request target for the
// listener that waits next; what each request was answered is recorded.
// Operation names for failures: "bind", "next_request".
class FakeLoopback : public shell::LoopbackServerFactory {
 public:
  struct Answer {
    std::string target;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  Expected<std::unique_ptr<shell::LoopbackListener>> bind(std::string_view address) override;

  FailureScript failures;
  void push(std::string target);
  std::vector<std::string> bound_addresses() const;
  std::vector<Answer> answers() const;
  // Listeners bound and not yet destroyed.
  int open_listeners() const;

 private:
  friend class FakeLoopbackListener;
  friend class FakeLoopbackRequest;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> addresses_;
  std::vector<Answer> answers_;
  int open_ = 0;
  std::uint16_t next_port_ = 40000;
};

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
};

// Installs a full set of fake services for the life of the object.
struct FakeServices {
  FakeServices();
  ~FakeServices();
  std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeLoopback> loopback = std::make_shared<FakeLoopback>();
  std::optional<std::string> host_name = "testhost";
  // make_app_builder answers nullptr unless a test sets one.
  std::function<std::unique_ptr<shell::AppBuilder>()> builder;
};

// Collects diagnostic lines for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
  void clear();

 private:
  mutable std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace solvane::fakes

namespace solvane::fakes {

// Records what start-up asks of the builder. build() makes a FakeApp (or
// fails when told to); run() calls the setup step with it and returns 101
// when setup fails, otherwise the exit code the app was asked for (0 when
// none was).
class FakeAppBuilder : public shell::AppBuilder {
 public:
  shell::AppBuilder& plugin(shell::Plugin p) override;
  shell::AppBuilder& invoke_handler(shell::InvokeHandler h) override;
  shell::AppBuilder& setup(shell::SetupFn f) override;
  Expected<std::unique_ptr<shell::RunnableApp>> build(std::unique_ptr<AppContext> context) override;

  FailureScript failures;  // "build"
  std::vector<shell::Plugin> plugins;
  shell::InvokeHandler handler;
  shell::SetupFn setup_fn;
  std::shared_ptr<FakeApp> app;  // after build
  std::unique_ptr<AppContext> context;
  std::optional<std::string> setup_error;  // after run
};

}  // namespace solvane::fakes
