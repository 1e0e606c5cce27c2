/*
 * Test doubles for the shell layer, each recording what it was asked and holding state a test can
 * read back or set. Most operations first ask the double's FailureScript whether a failure was
 * scripted for them; if one was, they return it without doing their work. Windows, trays and the
 * runtime live in FakeApp, which FakeAppBuilder makes fresh on each build and hands to the setup
 * function when FakeRunnable runs. FakeServices installs the vault, HTTP, loopback, clock, host
 * name and builder as the process-wide shell services for its lifetime, and LogCapture does the
 * same for the log sink. Each double guards its state with its own mutex, so tests may drive it
 * from several threads.
 */
#include "fakes/fakes.hpp"

#include <algorithm>

#include "support/log.hpp"

namespace solvane::fakes {

// ---- FailureScript

void FailureScript::fail_next(const std::string& op, std::string text) {
  // Failures queued for the same operation are handed out first in, first out, one per call.
  std::lock_guard lock(mu_);
  next_[op].push_back(std::move(text));
}
// A standing failure replaces any earlier one for the operation and lasts until clear().
void FailureScript::fail_always(const std::string& op, std::string text) {
  std::lock_guard lock(mu_);
  always_[op] = std::move(text);
}
// Drops both the queued and the standing failures of the operation.
void FailureScript::clear(const std::string& op) {
  std::lock_guard lock(mu_);
  next_.erase(op);
  always_.erase(op);
}
// A queued failure wins over a standing one: after fail_always("x", "A") and fail_next("x", "B"),
// take("x") gives "B" and then "A" on each later call. An emptied queue left in next_ simply falls
// through to the standing text.
std::optional<std::string> FailureScript::take(const std::string& op) {
  std::lock_guard lock(mu_);
  if (auto it = next_.find(op); it != next_.end() && !it->second.empty()) {
    auto t = std::move(it->second.front());
    it->second.pop_front();
    return t;
  }
  if (auto it = always_.find(op); it != always_.end()) return it->second;
  return std::nullopt;
}

// ---- FakeWindow

FakeWindow::FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}

void FakeWindow::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

Status FakeWindow::navigate(std::string_view url) {
  // The call is recorded before the scripted failure is checked, so a failed navigate still shows
  // in calls().
  record("navigate " + std::string(url));
  if (auto f = failures.take("navigate")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  url_ = std::string(url);
  // Loading a page clears the gone flag, so a following restore_page() reports false.
  page_gone_ = false;
  return {};
}
// Gives true only when the page was marked gone and is now restored; in that case alone the call
// is recorded. A false result leaves calls() unchanged.
Expected<bool> FakeWindow::restore_page() {
  if (auto f = failures.take("restore_page")) return shell::fail(*f);
  {
    std::lock_guard lock(mu_);
    if (!page_gone_) return false;
    page_gone_ = false;
  }
  record("restore_page");
  return true;
}
Expected<std::string> FakeWindow::url() {
  // Reading the URL is never recorded in calls().
  if (auto f = failures.take("url")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  return url_;
}
Expected<bool> FakeWindow::is_visible() {
  record("is_visible");
  if (auto f = failures.take("is_visible")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  return visible_;
}
Status FakeWindow::show() {
  record("show");
  if (auto f = failures.take("show")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  visible_ = true;
  return {};
}
Status FakeWindow::hide() {
  record("hide");
  if (auto f = failures.take("hide")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  visible_ = false;
  return {};
}
Status FakeWindow::unminimize() {
  record("unminimize");
  if (auto f = failures.take("unminimize")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  minimized_ = false;
  return {};
}
// Has no state to change; only the call and any scripted failure are observable.
Status FakeWindow::set_focus() {
  record("set_focus");
  if (auto f = failures.take("set_focus")) return shell::fail(*f);
  return {};
}
void FakeWindow::on_window_event(shell::WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}
// Test-side setters and getters change the state directly, with no entry in calls() and no
// scripted failure.
void FakeWindow::set_visible(bool v) {
  std::lock_guard lock(mu_);
  visible_ = v;
}
void FakeWindow::set_page_gone(bool gone) {
  std::lock_guard lock(mu_);
  page_gone_ = gone;
}
bool FakeWindow::page_gone() const {
  std::lock_guard lock(mu_);
  return page_gone_;
}
void FakeWindow::set_minimized(bool m) {
  std::lock_guard lock(mu_);
  minimized_ = m;
}
void FakeWindow::set_url(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}
bool FakeWindow::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool FakeWindow::minimized() const {
  std::lock_guard lock(mu_);
  return minimized_;
}
std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
void FakeWindow::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

namespace {
// Lets a test see whether any handler vetoed the close.
struct RecordingCloseRequest : shell::CloseRequest {
  bool prevented = false;
  void prevent_close() override { prevented = true; }
};
}  // namespace

// Handlers are copied under the lock and run after it is released, so a handler can call back into
// this window's locked methods. Gives true when at least one handler called prevent_close(); with
// no handlers it gives false.
bool FakeWindow::request_close() {
  std::vector<shell::WindowEventHandler> hs;
  {
    std::lock_guard lock(mu_);
    hs = handlers_;
  }
  RecordingCloseRequest req;
  shell::WindowEvent ev{shell::WindowEvent::Kind::CloseRequested, &req};
  for (auto& h : hs) h(ev);
  return req.prevented;
}

// Delivers an event with no close request attached, so handlers must not call prevent_close() on
// it.
void FakeWindow::send_event(shell::WindowEvent::Kind kind) {
  std::vector<shell::WindowEventHandler> hs;
  {
    std::lock_guard lock(mu_);
    hs = handlers_;
  }
  shell::WindowEvent ev{kind, nullptr};
  for (auto& h : hs) h(ev);
}

// ---- FakeTrayIcon

FakeTrayIcon::FakeTrayIcon(shell::TrayConfig config)
    : config_(std::move(config)), icon_(config_.icon), tooltip_(config_.tooltip) {}
std::string FakeTrayIcon::id() const { return config_.id; }
Status FakeTrayIcon::set_icon(const shell::Image& image) {
  // Counters rise only on success, so a scripted failure leaves the icon, the tooltip and their
  // call counts unchanged.
  if (auto f = failures.take("set_icon")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  icon_ = image;
  ++icon_calls_;
  return {};
}
Status FakeTrayIcon::set_tooltip(std::string_view text) {
  if (auto f = failures.take("set_tooltip")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  tooltip_ = std::string(text);
  ++tooltip_calls_;
  return {};
}
shell::Image FakeTrayIcon::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}
std::string FakeTrayIcon::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
int FakeTrayIcon::set_icon_calls() const {
  std::lock_guard lock(mu_);
  return icon_calls_;
}
int FakeTrayIcon::set_tooltip_calls() const {
  std::lock_guard lock(mu_);
  return tooltip_calls_;
}

// ---- Facilities

Status FakeOpener::open_url(std::string_view url) {
  {
    // The URL is recorded before the scripted failure is checked, so opened() also lists URLs
    // whose opening failed.
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
  }
  if (auto f = failures.take("open_url")) return shell::fail(*f);
  return {};
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Status FakeNotifications::show(std::string_view title, std::string_view body) {
  // Unlike open_url, a failed show is not recorded in shown().
  if (auto f = failures.take("show")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  shown_.emplace_back(std::string(title), std::string(body));
  return {};
}
std::vector<std::pair<std::string, std::string>> FakeNotifications::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

Status FakeAutostart::enable() {
  if (auto f = failures.take("enable")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  enabled_ = true;
  return {};
}
Status FakeAutostart::disable() {
  if (auto f = failures.take("disable")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  // Disabling an entry that does not exist fails, as a real start-on-login store would report.
  if (!enabled_) return shell::fail("no start-on-login entry");
  enabled_ = false;
  return {};
}
Expected<bool> FakeAutostart::is_enabled() {
  if (auto f = failures.take("is_enabled")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  return enabled_;
}
bool FakeAutostart::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// ---- FakeApp

FakeApp::FakeApp() = default;
FakeApp::~FakeApp() { stop_runtime(); }

// The pointer is taken under the lock but shutdown() runs outside it, so work finishing during
// shutdown can still call back into the app. With no runtime ever created, nothing happens.
void FakeApp::stop_runtime() {
  shell::Runtime* rt = nullptr;
  {
    std::lock_guard lock(mu_);
    rt = runtime_.get();
  }
  if (rt) rt->shutdown();
}

std::shared_ptr<shell::Window> FakeApp::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Expected<std::shared_ptr<shell::Window>> FakeApp::create_window(shell::WindowConfig config) {
  if (auto f = failures.take("create_window")) return shell::fail(*f);
  std::string url = config.start.kind == shell::StartPage::Kind::External ? config.start.value
                                                                          : "solvane://localhost/" + config.start.value;
  auto w = std::make_shared<FakeWindow>(config.label, url);
  std::lock_guard lock(mu_);
  created_.push_back(std::move(config));
  // A window with the same label replaces the earlier one in the map, while created_ keeps every
  // config in order.
  windows_[w->label()] = w;
  return w;
}

Status FakeApp::create_tray(shell::TrayConfig config) {
  if (auto f = failures.take("create_tray")) return shell::fail(*f);
  auto t = std::make_shared<FakeTrayIcon>(std::move(config));
  std::lock_guard lock(mu_);
  // A tray with an id already in use replaces the earlier one.
  trays_[t->id()] = t;
  return {};
}

std::shared_ptr<shell::TrayIcon> FakeApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(std::string(id));
  if (it == trays_.end()) return nullptr;
  return it->second;
}

Expected<shell::Image> FakeApp::decode_png(std::span<const std::uint8_t> png) {
  if (auto f = failures.take("decode_png")) return shell::fail(*f);
  static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Only the header is read: 24 bytes cover the 8-byte signature, the first chunk's 4-byte length
  // and 4-byte type, and then the IHDR width and height as big-endian 32-bit values at offsets 16
  // and 20. Bytes 00 00 01 00 at offset 16 give a width of 256. The pixel data is not decoded; the
  // image keeps the whole file.
  if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin())) return shell::fail("not a PNG image");
  auto be32 = [&](size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           std::uint32_t(png[at + 3]);
  };
  return shell::Image{std::vector<std::uint8_t>(png.begin(), png.end()), be32(16), be32(20)};
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mu_);
  // Only the first requested exit code is kept; later calls do not change it.
  if (!exit_code_) exit_code_ = code;
}

// Runs the function at once on the calling thread, so tests need no main loop and see its effects
// when the call returns.
void FakeApp::run_on_main(std::function<void()> fn) {
  ++main_calls_;
  fn();
}

bool FakeApp::run_on_main_wait(std::function<void()> fn) {
  ++main_calls_;
  fn();
  return true;
}

shell::Runtime& FakeApp::runtime() {
  std::lock_guard lock(mu_);
  // Created lazily on first use; stop_runtime() and the destructor shut it down.
  if (!runtime_) runtime_ = std::make_unique<shell::Runtime>(2, 2);
  return *runtime_;
}

// Adds a window without going through create_window, so created_windows() does not list it.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, const std::string& url) {
  auto w = std::make_shared<FakeWindow>(label, url);
  std::lock_guard lock(mu_);
  windows_[label] = w;
  return w;
}
void FakeApp::remove_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}
std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
std::shared_ptr<FakeTrayIcon> FakeApp::fake_tray(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}
std::vector<shell::WindowConfig> FakeApp::created_windows() const {
  std::lock_guard lock(mu_);
  return created_;
}
std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

// ---- FakeVault

class FakeVaultEntry : public shell::VaultEntry {
 public:
  FakeVaultEntry(FakeVault& v, std::string s, std::string a) : v_(v), key_(std::move(s), std::move(a)) {}
  // Every read is counted and its prompt recorded before any scripted failure, so read_prompts()
  // also lists failed reads.
  shell::VaultExpected<std::string> read(shell::VaultPrompt prompt) override {
    v_.count("read");
    {
      std::lock_guard lock(v_.mu_);
      v_.read_prompts_.push_back(prompt);
    }
    if (auto f = v_.failures.take("read"))
      return std::unexpected(shell::VaultError{shell::VaultError::Kind::Other, *f});
    std::lock_guard lock(v_.mu_);
    auto it = v_.entries_.find(key_);
    // A missing entry is reported before the lock is considered, so a locked vault without the
    // entry still gives NoEntry.
    if (it == v_.entries_.end())
      return std::unexpected(shell::VaultError{shell::VaultError::Kind::NoEntry, "no matching entry"});
    if (v_.locked_) {
      // A locked vault refuses a read that may not prompt; any other prompt mode stands for the
      // user unlocking it and leaves the vault unlocked for later reads.
      if (prompt == shell::VaultPrompt::Never)
        return std::unexpected(shell::VaultError{shell::VaultError::Kind::Locked, "the keyring is locked"});
      v_.locked_ = false;
    }
    return it->second;
  }
  shell::VaultExpected<void> write(std::string_view secret) override {
    v_.count("write");
    if (auto f = v_.failures.take("write"))
      return std::unexpected(shell::VaultError{shell::VaultError::Kind::Other, *f});
    std::lock_guard lock(v_.mu_);
    v_.entries_[key_] = std::string(secret);
    return {};
  }
  shell::VaultExpected<void> remove() override {
    v_.count("remove");
    if (auto f = v_.failures.take("remove"))
      return std::unexpected(shell::VaultError{shell::VaultError::Kind::Other, *f});
    std::lock_guard lock(v_.mu_);
    // Removing an entry that is not there fails with NoEntry rather than succeeding quietly.
    if (v_.entries_.erase(key_) == 0)
      return std::unexpected(shell::VaultError{shell::VaultError::Kind::NoEntry, "no matching entry"});
    return {};
  }

 private:
  // Entries refer to their vault, so the vault must outlive every entry opened from it.
  FakeVault& v_;
  std::pair<std::string, std::string> key_;
};

Expected<std::unique_ptr<shell::VaultEntry>> FakeVault::open(std::string_view service, std::string_view account) {
  count("open");
  if (auto f = failures.take("open")) return shell::fail(*f);
  return std::make_unique<FakeVaultEntry>(*this, std::string(service), std::string(account));
}
std::optional<std::string> FakeVault::secret(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}
void FakeVault::put(const std::string& service, const std::string& account, std::string secret) {
  std::lock_guard lock(mu_);
  entries_[{service, account}] = std::move(secret);
}
int FakeVault::operations(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}
void FakeVault::set_locked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}
bool FakeVault::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}
std::vector<shell::VaultPrompt> FakeVault::read_prompts() const {
  std::lock_guard lock(mu_);
  return read_prompts_;
}
void FakeVault::count(const std::string& op) {
  std::lock_guard lock(mu_);
  ++counts_[op];
}

// ---- FakeHttp

class FakeHttpClient : public shell::HttpClient {
 public:
  explicit FakeHttpClient(FakeHttp& f) : f_(f) {}
  // Each request is recorded even when no reply is scripted; replies are used in the order they
  // were scripted, one per request, whatever the URL.
  Expected<shell::HttpResponse> get(const std::string& url, const std::vector<shell::HttpHeader>& headers) override {
    std::lock_guard lock(f_.mu_);
    f_.requests_.push_back({url, headers});
    if (f_.script_.empty()) return shell::fail("no scripted reply");
    auto r = std::move(f_.script_.front());
    f_.script_.pop_front();
    return r;
  }

 private:
  FakeHttp& f_;
};

// Remembers the timeout of the most recent client made; every client shares the one reply script.
Expected<std::unique_ptr<shell::HttpClient>> FakeHttp::make(std::chrono::milliseconds total_timeout) {
  if (auto f = failures.take("make")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  ++made_;
  timeout_ = total_timeout;
  return std::make_unique<FakeHttpClient>(*this);
}
void FakeHttp::reply(long status, std::string body) {
  std::lock_guard lock(mu_);
  script_.push_back(shell::HttpResponse{status, std::move(body)});
}
// The status line arrives, but reading the body fails.
void FakeHttp::reply_body_error(long status, std::string error) {
  std::lock_guard lock(mu_);
  script_.push_back(shell::HttpResponse{status, shell::fail(std::move(error))});
}
// The request fails as a whole, with no status.
void FakeHttp::reply_transport_error(std::string error) {
  std::lock_guard lock(mu_);
  script_.push_back(shell::fail(std::move(error)));
}
std::vector<FakeHttp::Request> FakeHttp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
int FakeHttp::clients_made() const {
  std::lock_guard lock(mu_);
  return made_;
}
std::chrono::milliseconds FakeHttp::last_timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

// ---- FakeLoopback

class FakeLoopbackRequest : public shell::LoopbackRequest {
 public:
  FakeLoopbackRequest(FakeLoopback& f, std::string target) : f_(f), target_(std::move(target)) {}
  const std::string& target() const override { return target_; }
  // Answers are collected in the shared FakeLoopback, tagged with the target they answer.
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string body) override {
    std::lock_guard lock(f_.mu_);
    f_.answers_.push_back({target_, status, headers, std::move(body)});
  }

 private:
  FakeLoopback& f_;
  std::string target_;
};

class FakeLoopbackListener : public shell::LoopbackListener {
 public:
  FakeLoopbackListener(FakeLoopback& f, std::uint16_t port) : f_(f), port_(port) {}
  // Lets open_listeners() show whether the code under test released its listener.
  ~FakeLoopbackListener() override {
    std::lock_guard lock(f_.mu_);
    --f_.open_;
  }
  std::uint16_t port() const override { return port_; }
  // Waits up to `timeout` for a pushed target; running out of time gives an empty optional rather
  // than an error. All listeners draw from the one shared queue, so a push reaches whichever
  // listener asks first.
  Expected<std::optional<std::unique_ptr<shell::LoopbackRequest>>> next_request(
      std::chrono::nanoseconds timeout) override {
    if (auto f = f_.failures.take("next_request")) return shell::fail(*f);
    std::unique_lock lock(f_.mu_);
    f_.cv_.wait_for(lock, timeout, [&] { return !f_.queue_.empty(); });
    if (f_.queue_.empty()) return std::optional<std::unique_ptr<shell::LoopbackRequest>>();
    auto target = std::move(f_.queue_.front());
    f_.queue_.pop_front();
    return std::optional<std::unique_ptr<shell::LoopbackRequest>>(
        std::make_unique<FakeLoopbackRequest>(f_, std::move(target)));
  }

 private:
  FakeLoopback& f_;
  std::uint16_t port_;
};

Expected<std::unique_ptr<shell::LoopbackListener>> FakeLoopback::bind(std::string_view address) {
  if (auto f = failures.take("bind")) return shell::fail(*f);
  std::lock_guard lock(mu_);
  addresses_.emplace_back(address);
  ++open_;
  // Each bind gets the next port in sequence, whatever address was asked for.
  return std::make_unique<FakeLoopbackListener>(*this, next_port_++);
}
void FakeLoopback::push(std::string target) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(target));
  }
  // Notified after the lock is released, so a woken listener does not block on the mutex straight
  // away.
  cv_.notify_all();
}
std::vector<std::string> FakeLoopback::bound_addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}
std::vector<FakeLoopback::Answer> FakeLoopback::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}
int FakeLoopback::open_listeners() const {
  std::lock_guard lock(mu_);
  return open_;
}

// ---- FakeClock

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return t_;
}
// Time moves only when a test advances it; the value is cast to the steady clock's own duration.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  t_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// ---- FakeServices

FakeServices::FakeServices() {
  shell::Services s;
  s.vault = vault;
  s.http = http;
  s.loopback = loopback;
  // Reads the host_name field at call time, so a test may change it after construction.
  s.host_name = [this] { return host_name; };
  s.now = [c = clock] { return c->now(); };
  // Without a builder function set, the services give no builder at all.
  s.make_app_builder = [this]() -> std::unique_ptr<shell::AppBuilder> { return builder ? builder() : nullptr; };
  shell::install_services(std::move(s));
}
// Installing empty services undoes the installation, so the fakes are not reached after this
// object is gone.
FakeServices::~FakeServices() { shell::install_services(shell::Services{}); }

// ---- LogCapture

LogCapture::LogCapture() {
  // The sink captures the mutex and line list pointers rather than this, and the destructor clears
  // the sink.
  set_log_sink([mu = mu_, lines = lines_](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  });
}
LogCapture::~LogCapture() { set_log_sink(nullptr); }
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(*mu_);
  return *lines_;
}
// Matches whole lines only, not substrings.
bool LogCapture::contains(std::string_view line) const {
  std::lock_guard lock(*mu_);
  return std::find(lines_->begin(), lines_->end(), line) != lines_->end();
}
void LogCapture::clear() {
  std::lock_guard lock(*mu_);
  lines_->clear();
}

// ---- FakeAppBuilder

namespace {
class FakeRunnable : public shell::RunnableApp {
 public:
  FakeRunnable(FakeAppBuilder& b) : b_(b) {}
  shell::AppHandle handle() override { return b_.app; }
  // A failed setup is stored in the builder and ends the run with 101; otherwise the run ends with
  // the first code passed to the app's exit(), or 0 when none was.
  int run() override {
    if (b_.setup_fn) {
      auto r = b_.setup_fn(b_.app);
      if (!r) {
        b_.setup_error = r.error();
        return 101;
      }
    }
    return b_.app->exit_code().value_or(0);
  }

 private:
  // Refers to its builder, which must therefore outlive the runnable.
  FakeAppBuilder& b_;
};
}  // namespace

shell::AppBuilder& FakeAppBuilder::plugin(shell::Plugin p) {
  plugins.push_back(std::move(p));
  return *this;
}
shell::AppBuilder& FakeAppBuilder::invoke_handler(shell::InvokeHandler h) {
  handler = std::move(h);
  return *this;
}
shell::AppBuilder& FakeAppBuilder::setup(shell::SetupFn f) {
  setup_fn = std::move(f);
  return *this;
}
// Each build makes a new FakeApp and keeps the context given.
Expected<std::unique_ptr<shell::RunnableApp>> FakeAppBuilder::build(std::unique_ptr<AppContext> ctx) {
  if (auto f = failures.take("build")) return shell::fail(*f);
  context = std::move(ctx);
  app = std::make_shared<FakeApp>();
  // The builder's managed values move into the app.
  app->managed_state().take_all(managed_);
  for (auto& p : plugins) {
    // An autostart plugin gets a FakeAutostart only when no Autostart value was already moved in,
    // so a test's own value takes precedence.
    if (std::holds_alternative<shell::AutostartPlugin>(p) && !app->try_state<shell::Autostart>())
      app->manage<shell::Autostart>(std::make_shared<FakeAutostart>());
  }
  return std::make_unique<FakeRunnable>(*this);
}

}  // namespace solvane::fakes
