// The running application on GTK 3 + WebKitGTK and its builder.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/linux/gtk_shell.hpp"
#include "support/log.hpp"

namespace solvane::platform {

namespace {

constexpr std::string_view TAG = "solvane";

// A heap function for g_idle_add_full: run once, freed by the destroy notify
// whether it ran or not.
gboolean run_idle(gpointer data) {
  // Exceptions are caught here so none unwinds into GLib's C dispatch; returning G_SOURCE_REMOVE
  // makes each queued function run at most once.
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    logf(TAG, "main-thread task failed: {}", e.what());
  } catch (...) {
    log_line(TAG, "main-thread task failed");
  }
  return G_SOURCE_REMOVE;
}
// GLib calls this when the source is removed, after the run or when the source is destroyed
// without running, so the heap copy is freed either way.
void free_idle(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string random_key() {
  unsigned char raw[32];
  // RAND_bytes reports success with 1. Anything else throws out of GtkApp's constructor, which
  // builds ipc_key_ with this, and the builder's build turns that into a failure.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source for the IPC key");
  std::string hex;
  // Each of the 32 bytes becomes two lowercase hex digits, 64 characters in all; a byte of 10
  // gives "0a".
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

// The web view's data (cookies, local storage, caches) in the user's data
// and cache folders, under the program's name. WebKit keeps cookies in memory
// unless told otherwise; a backend session must outlive a restart of the
// program, as it does in a browser.
WebKitWebContext* make_web_context(const std::string& name) {
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The data folder is made, owner-only (0700), before a cookie file inside it is handed to the
  // cookie manager.
  g_mkdir_with_parents(data_dir, 0700);
  gchar* cookies = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookies);
  // The local references to the manager and the path strings are released; the returned context is
  // owned by the caller, and shutdown unrefs it.
  g_object_unref(data);
  g_free(data_dir);
  g_free(cache_dir);
  return context;
}

// A facility that was not added as a plugin: every call fails with a text.
class MissingOpener final : public shell::UrlOpener {
 public:
  shell::Status open_url(std::string_view) override { return shell::fail("the URL opener plugin is not added"); }
};
class MissingNotifications final : public shell::Notifications {
 public:
  shell::Status show(std::string_view, std::string_view) override {
    return shell::fail("the notification plugin is not added");
  }
};

// A tray icon over the desktop's tray facility; its setters run on the main
// thread and wait for it.
class TrayHandle final : public shell::TrayIcon {
 public:
  // id_ is read from tray before tray is moved into tray_; the members are declared app_, id_,
  // tray_, so the initialisers run in that order.
  TrayHandle(std::weak_ptr<GtkApp> app, std::unique_ptr<SniTray> tray)
      : app_(std::move(app)), id_(tray->id()), tray_(std::move(tray)) {}
  ~TrayHandle() override = default;
  std::string id() const override { return id_; }
  // The poller sets the same picture and tooltip every few seconds from a
  // worker; when the tray already shows it and no other change is on its
  // way, the trip to the main thread is skipped.
  shell::Status set_icon(const shell::Image& image) override {
    return set_cached(icon_, image, [&] { return tray_->set_icon(image); });
  }
  shell::Status set_tooltip(std::string_view text) override {
    return set_cached(tooltip_, std::string(text), [&] { return tray_->set_tooltip(text); });
  }
  // Main thread.
  void release() { tray_.reset(); }

 private:
  template <class F>
  shell::Status on_main(F fn) {
    // The app is held weakly: once it is gone the call fails at once. result keeps the "event loop
    // has ended" text when run_on_main_wait returns without running the function.
    auto app = app_.lock();
    if (!app) return shell::fail("the application has ended");
    shell::Status result = shell::fail("the event loop has ended");
    app->run_on_main_wait([&] {
      // tray_ is emptied by release() on the main thread during release_ui; checking it here, also
      // on the main thread, keeps a late setter from reaching a released tray.
      if (!tray_) {
        result = shell::fail("the tray icon is gone");
        return;
      }
      result = fn();
    });
    return result;
  }
  template <class T>
  struct Shown {
    std::optional<T> value;  // what the tray shows, when known
    // Count of calls that have passed the check in set_cached and not yet finished; while it is
    // above zero, value may be overwritten by a pending change and is not used to skip.
    int in_flight = 0;
  };

  template <class T, class F>
  shell::Status set_cached(Shown<T>& shown, T value, F apply) {
    {
      std::lock_guard lock(mu_);
      // Example: the tray shows tooltip X with nothing pending, so a second set_tooltip(X) returns
      // success without a main-thread trip. If a set_tooltip(Y) is still in flight, X is sent
      // anyway, since Y may end up shown.
      if (shown.in_flight == 0 && shown.value == value) return {};
      ++shown.in_flight;
    }
    // Recorded on the main thread, where changes from several threads reach
    // the tray one after another: the last one applied is what it shows.
    auto result = on_main([&]() -> shell::Status {
      // A failed apply forgets the shown value, so the next call is sent whatever its value,
      // rather than skipped on a guess.
      auto applied = apply();
      std::lock_guard lock(mu_);
      if (applied)
        shown.value = value;
      else
        shown.value.reset();
      return applied;
    });
    // in_flight drops even when the loop had ended and apply never ran; the recorded value then
    // stays as it was.
    std::lock_guard lock(mu_);
    --shown.in_flight;
    return result;
  }

  std::weak_ptr<GtkApp> app_;
  std::string id_;
  std::unique_ptr<SniTray> tray_;
  std::mutex mu_;
  Shown<shell::Image> icon_;
  Shown<std::string> tooltip_;
};

}  // namespace

// ---- IPC handler thread ----

IpcWorker::IpcWorker() : thread_([this] { loop(); }) {}
// stop returns early once the thread is joined or detached, so a destructor after an explicit stop
// does nothing more.
IpcWorker::~IpcWorker() { stop(); }

void IpcWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Jobs posted after stop are dropped without a word.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void IpcWorker::stop() {
  {
    std::lock_guard lock(mu_);
    // A second stop, after the thread was joined or detached, returns here.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    // Queued jobs are discarded, not run: loop returns as soon as it sees stopping_, even with
    // jobs still queued.
    jobs_.clear();
  }
  cv_.notify_one();
  if (!thread_.joinable()) return;
  // The last handle of the app may be dropped by a job on this very thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself (std::thread::join throws resource_deadlock_would_occur then);
    // detaching lets the current job finish and the thread end on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void IpcWorker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // The predicate covers spurious wakeups, and stopping_ is checked before the queue, so stop
      // wins over queued jobs.
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A throwing job is logged and the loop goes on with the next one.
    try {
      job();
    } catch (const std::exception& e) {
      logf(TAG, "IPC handler failed: {}", e.what());
    } catch (...) {
      log_line(TAG, "IPC handler failed");
    }
  }
}

// ---- the application ----

GtkApp::GtkApp(std::unique_ptr<AppContext> context, DesktopFacilities facilities, shell::InvokeHandler handler)
    : main_thread_(std::this_thread::get_id()),
      context_(std::move(context)),
      facilities_(std::move(facilities)),
      handler_(std::move(handler)),
      ipc_key_(random_key()) {}

// Only the IPC worker is stopped here; the windows, trays, run time and web context are released
// by shutdown, which GtkRunnable's destructor calls.
GtkApp::~GtkApp() {
  // The last handle may go on any thread; only release what is safe there.
  ipc_.stop();
}

shell::Status GtkApp::start(std::vector<shell::Plugin> plugins, shell::ManagedState& builder_state) {
  // Takes over what the builder registered before the plugins below add their own, such as the
  // autostart manager.
  managed_.take_all(builder_state);

  std::string name(context_->package.package_name);
  // With an empty package name, the program name set by g_set_prgname in build names the data
  // folders; "solvane" only when no program name is set.
  if (name.empty()) name = g_get_prgname() ? g_get_prgname() : "solvane";
  web_context_ = make_web_context(name);
  register_local_scheme(web_context_, weak_from_this());

  std::weak_ptr<GtkApp> weak = weak_from_this();
  // Plugins are set up in the given order; the first whose facility is missing fails the whole
  // start, and those before it stay set up.
  for (auto& plugin : plugins) {
    if (std::holds_alternative<shell::OpenerPlugin>(plugin)) {
      if (!facilities_.url_opener) return shell::fail("no URL opener on this platform");
      opener_ = facilities_.url_opener();
    } else if (std::holds_alternative<shell::NotificationPlugin>(plugin)) {
      if (!facilities_.notifications) return shell::fail("no desktop notifications on this platform");
      notifications_ = facilities_.notifications();
    } else if (auto* autostart = std::get_if<shell::AutostartPlugin>(&plugin)) {
      if (!facilities_.autostart) return shell::fail("no start-on-login manager on this platform");
      managed_.put<shell::Autostart>(
          facilities_.autostart(context_->config.identifier, autostart->entry_name, autostart->args));
    } else if (auto* shortcut = std::get_if<shell::GlobalShortcutPlugin>(&plugin)) {
      if (!facilities_.global_shortcuts) return shell::fail("no global shortcuts on this platform");
      // The shortcut callback holds the app weakly; events that arrive after the app is gone, or
      // with no handler, are dropped.
      auto on_event = [weak, handler = shortcut->handler](const shell::Shortcut& s, shell::ShortcutState state) {
        auto app = weak.lock();
        if (app && handler) handler(app, s, state);
      };
      auto registered = facilities_.global_shortcuts(shortcut->shortcuts, std::move(on_event));
      if (!registered) return shell::fail(registered.error());
      shortcuts_ = std::move(*registered);
    }
  }
  return {};
}

int GtkApp::run_loop(shell::SetupFn setup) {
  // GtkApp records the building thread as main_thread_, after gtk_init_check ran on it in build;
  // gtk_main must run there too.
  if (!on_main_thread()) {
    log_line(TAG, "the event loop must run on the thread that built the application");
    return 101;
  }
  std::weak_ptr<GtkApp> weak = weak_from_this();
  // Setup is queued rather than called, so it runs inside gtk_main with the loop dispatching; it
  // is skipped if exit was already requested. A failing or throwing setup ends the loop with 101.
  run_on_main([weak, setup = std::move(setup)] {
    auto app = weak.lock();
    if (!app || app->exit_requested_ || !setup) return;
    shell::Status result;
    try {
      result = setup(app);
    } catch (const std::exception& e) {
      result = shell::fail(e.what());
    } catch (...) {
      result = shell::fail("the setup step failed with an unknown exception");
    }
    if (!result) {
      logf(TAG, "error while running the setup step: {}", result.error());
      app->exit(101);
    }
  });
  gtk_main();
  {
    // Marking the loop ended wakes run_on_main_wait callers whose function has not started, so
    // they return false instead of waiting on a loop that no longer dispatches.
    std::lock_guard lock(wait_mu_);
    loop_ended_ = true;
  }
  wait_cv_.notify_all();
  return exit_code_.load();
}

void GtkApp::exit(int code) {
  bool expected = false;
  // Only the first exit counts: a 101 from a failed setup after a quit with 0 is ignored, and the
  // process ends with 0.
  if (!exit_requested_.compare_exchange_strong(expected, true)) return;
  exit_code_ = code;
  // gtk_main_quit only from the main context's own thread.
  run_on_main([] { gtk_main_quit(); });
}

void GtkApp::run_on_main(std::function<void()> fn) {
  // GLib takes the heap copy, and free_idle deletes it; the function runs on the main context's
  // thread whichever thread queued it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(fn)), free_idle);
}

bool GtkApp::run_on_main_wait(std::function<void()> fn) {
  // On the main thread the function runs at once: queuing it and waiting would block the very loop
  // that has to run it.
  if (on_main_thread()) {
    fn();
    return true;
  }
  // Pending -> Running -> Done, or Pending -> Abandoned when the loop ends
  // first: an abandoned function never runs later, so whatever it refers to
  // on the caller's stack is never touched after the caller has returned.
  enum class State { Pending, Running, Done, Abandoned };
  // The state is shared by the waiter and the queued task, so each reads the same value whichever
  // finishes last.
  auto state = std::make_shared<State>(State::Pending);
  {
    std::lock_guard lock(wait_mu_);
    // After the loop has ended nothing is queued and false is returned.
    if (loop_ended_) return false;
  }
  std::weak_ptr<GtkApp> weak = weak_from_this();
  run_on_main([this, weak, state, fn = std::move(fn)] {
    auto alive = weak.lock();
    if (!alive) return;
    {
      std::lock_guard lock(wait_mu_);
      if (*state == State::Abandoned) return;
      *state = State::Running;
    }
    // A throwing function still marks Done and wakes the waiter before the exception goes on to
    // run_idle, which logs it.
    try {
      fn();
    } catch (...) {
      std::lock_guard lock(wait_mu_);
      *state = State::Done;
      wait_cv_.notify_all();
      throw;
    }
    std::lock_guard lock(wait_mu_);
    *state = State::Done;
    wait_cv_.notify_all();
  });
  std::unique_lock lock(wait_mu_);
  // Wakes on Done, or on loop end while the task has not started; a task already Running is waited
  // for to the end, even after the loop has ended.
  wait_cv_.wait(lock, [&] { return *state == State::Done || (loop_ended_ && *state == State::Pending); });
  if (*state == State::Done) return true;
  *state = State::Abandoned;
  return false;
}

void GtkApp::shutdown() {
  // shutdown runs once; later calls return at once.
  if (shut_down_) return;
  shut_down_ = true;
  {
    // Set here as well for the case where the loop never ran, so no caller of run_on_main_wait
    // keeps waiting.
    std::lock_guard lock(wait_mu_);
    loop_ended_ = true;
  }
  wait_cv_.notify_all();
  // UI first, then the IPC worker and the run time's threads; the web context goes last, after the
  // windows that used it are destroyed.
  release_ui();
  ipc_.stop();
  runtime_.shutdown();
  if (web_context_) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
}

// Called when the loop ends and again from shutdown; the second call finds both maps empty.
void GtkApp::release_ui() {
  // The maps are swapped out under the lock and emptied outside it. Window destruction and tray
  // release thus run without mu_ held, and forget_window, which takes mu_, finds the label gone
  // and does nothing.
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<shell::TrayIcon>, std::less<>> trays;
  {
    std::lock_guard lock(mu_);
    windows.swap(windows_);
    trays.swap(trays_);
  }
  for (auto& [label, window] : windows) window->destroy();
  // Every entry in trays_ is put there by create_tray as a TrayHandle, so this downcast holds.
  for (auto& [id, tray] : trays) static_cast<TrayHandle&>(*tray).release();
  shortcuts_.reset();
}

std::shared_ptr<shell::Window> GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

shell::Expected<std::shared_ptr<shell::Window>> GtkApp::create_window(shell::WindowConfig config) {
  // Off the main thread the call re-enters itself on the main thread and waits; if the loop has
  // ended, the preset failure text is returned.
  if (!on_main_thread()) {
    shell::Expected<std::shared_ptr<shell::Window>> result = shell::fail("the event loop has ended");
    run_on_main_wait([&] { result = create_window(std::move(config)); });
    return result;
  }
  if (shut_down_) return shell::fail("the application has ended");
  // Labels are unique: a second window with a label already in use fails.
  if (get_window(config.label)) return shell::fail(fmt::format("a window labelled {} already exists", config.label));
  auto label = config.label;
  auto window = WebWindow::create(shared_from_this(), std::move(config));
  if (!window) return shell::fail(window.error());
  std::lock_guard lock(mu_);
  windows_.emplace(label, *window);
  return std::shared_ptr<shell::Window>(*window);
}

void GtkApp::forget_window(const std::string& label, const WebWindow* which) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // Erases only when the stored window is `which`, so an older window being torn down cannot
  // remove a newer one with the same label.
  if (it != windows_.end() && it->second.get() == which) windows_.erase(it);
}

shell::Status GtkApp::create_tray(shell::TrayConfig config) {
  if (!on_main_thread()) {
    shell::Status result = shell::fail("the event loop has ended");
    run_on_main_wait([&] { result = create_tray(std::move(config)); });
    return result;
  }
  // Like create_window, this re-enters itself on the main thread; ids are unique, so a second tray
  // with a used id fails.
  if (!facilities_.tray) return shell::fail("no tray facility on this platform");
  if (tray_by_id(config.id)) return shell::fail(fmt::format("a tray icon with id {} already exists", config.id));
  std::weak_ptr<GtkApp> weak = weak_from_this();
  SniTrayOptions options;
  options.id = config.id;
  options.icon = std::move(config.icon);
  options.tooltip = std::move(config.tooltip);
  options.menu = std::move(config.menu);
  options.menu_on_left_click = config.menu_on_left_click;
  if (config.on_menu) {
    // Menu and icon callbacks hold the app weakly and do nothing once it is gone.
    options.on_menu = [weak, fn = std::move(config.on_menu)](const std::string& item) {
      if (auto app = weak.lock()) fn(app, item);
    };
  }
  if (config.on_icon) {
    options.on_icon = [weak, fn = std::move(config.on_icon)](const shell::TrayIconEvent& event) {
      if (auto app = weak.lock()) fn(app, event);
    };
  }
  auto tray = facilities_.tray(std::move(options));
  if (!tray) return shell::fail(tray.error());
  auto handle = std::make_shared<TrayHandle>(weak, std::move(*tray));
  std::lock_guard lock(mu_);
  trays_.emplace(handle->id(), handle);
  return {};
}

std::shared_ptr<shell::TrayIcon> GtkApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

shell::Expected<shell::Image> GtkApp::decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    return shell::fail("cannot decode PNG: " + text);
  }
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // close is always called to finish the loader, but it gets the error slot only when the write
  // succeeded: a GError may be set once, and a failed write has already filled it.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  // The pixbuf is owned by the loader, so only the loader is unreffed, on both paths.
  GdkPixbuf* pixbuf = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = error ? error->message : "not a complete PNG image";
    g_clear_error(&error);
    g_object_unref(loader);
    return shell::fail("cannot decode PNG: " + text);
  }
  shell::Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Rows are walked by the row stride, which may exceed width times channels; the output is packed
  // RGBA at 4 bytes a pixel. Example: a 2×2 RGB image with 3 channels and no alpha gives 16 bytes,
  // each alpha set to 255.
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guchar* row = pixels + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guchar* p = row + std::size_t(x) * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar{255}});
    }
  }
  g_object_unref(loader);
  return image;
}

shell::UrlOpener& GtkApp::opener() {
  static MissingOpener missing;
  // Without the opener plugin, calls go to one shared object whose every call fails with a text,
  // so callers need no null check.
  return opener_ ? *opener_ : missing;
}

shell::Notifications& GtkApp::notifications() {
  static MissingNotifications missing;
  return notifications_ ? *notifications_ : missing;
}

// ---- builder ----

namespace {

class GtkRunnable final : public shell::RunnableApp {
 public:
  GtkRunnable(std::shared_ptr<GtkApp> app, shell::SetupFn setup) : app_(std::move(app)), setup_(std::move(setup)) {}
  // Dropping the runnable shuts the app down, whether or not run was called.
  ~GtkRunnable() override { app_->shutdown(); }
  shell::AppHandle handle() override { return app_; }
  int run() override {
    // setup_ is moved out, so a second run would pass an empty setup, which run_loop skips.
    const int code = app_->run_loop(std::move(setup_));
    // Gone from the screen and the tray as soon as the loop ends, even if the
    // caller still waits for the run time's threads.
    app_->release_ui();
    return code;
  }

 private:
  std::shared_ptr<GtkApp> app_;
  shell::SetupFn setup_;
};

class GtkAppBuilder final : public shell::AppBuilder {
 public:
  explicit GtkAppBuilder(DesktopFacilities facilities) : facilities_(std::move(facilities)) {}

  shell::AppBuilder& plugin(shell::Plugin plugin) override {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  shell::AppBuilder& invoke_handler(shell::InvokeHandler handler) override {
    handler_ = std::move(handler);
    return *this;
  }
  shell::AppBuilder& setup(shell::SetupFn setup) override {
    setup_ = std::move(setup);
    return *this;
  }

  shell::Expected<std::unique_ptr<shell::RunnableApp>> build(std::unique_ptr<AppContext> context) override {
    if (!context) return shell::fail("no application context");
    if (!context->assets) return shell::fail("the application context has no asset table");
    // X11 even in a Wayland session (through XWayland): the global shortcut
    // needs an X server, and GTK would otherwise pick Wayland first.
    gdk_set_allowed_backends("x11");
    // The windows' class (WM_CLASS, both parts) is the application
    // identifier, which also names the installed desktop entry: docks and
    // task switchers group a window with the launcher whose id or
    // StartupWMClass matches it.
    g_set_prgname(context->config.identifier.c_str());
    // gtk_init_check fails when no display can be opened; nothing has been built yet at this
    // point.
    if (!gtk_init_check(nullptr, nullptr)) return shell::fail("cannot open the display (is DISPLAY set?)");
    gdk_set_program_class(context->config.identifier.c_str());
    std::shared_ptr<GtkApp> app;
    // random_key may throw from GtkApp's constructor; the exception becomes a failure here.
    try {
      app = std::make_shared<GtkApp>(std::move(context), facilities_, std::move(handler_));
    } catch (const std::exception& e) {
      return shell::fail(e.what());
    }
    // The runnable is made before start. If start fails, dropping the runnable runs shutdown and
    // frees what start set up, such as the web context.
    auto runnable = std::make_unique<GtkRunnable>(app, std::move(setup_));
    if (auto started = app->start(std::move(plugins_), managed_); !started) return shell::fail(started.error());
    return std::unique_ptr<shell::RunnableApp>(std::move(runnable));
  }

 private:
  DesktopFacilities facilities_;
  std::vector<shell::Plugin> plugins_;
  shell::InvokeHandler handler_;
  shell::SetupFn setup_;
};

}  // namespace

// Each app the builder makes gets its own copy of the facilities.
std::unique_ptr<shell::AppBuilder> make_gtk_app_builder(DesktopFacilities facilities) {
  return std::make_unique<GtkAppBuilder>(std::move(facilities));
}

}  // namespace solvane::platform
