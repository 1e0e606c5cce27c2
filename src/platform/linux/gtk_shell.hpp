#pragma once
// Internal to the GTK shell: the running application, its windows, the local
// asset scheme and the IPC bridge. Nothing outside src/platform/linux
// includes this file.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/app.hpp"
#include "shell/app.hpp"
#include "shell/web_process_watch.hpp"

namespace solvane::platform {

class GtkApp;

// Name of the script message channel between the injected core script and
// the native side (window.webkit.messageHandlers.solvaneIpc).
inline constexpr const char* IPC_CHANNEL = "solvaneIpc";

// One thread that runs queued jobs in the order they were queued.
class IpcWorker {
 public:
  IpcWorker();
  ~IpcWorker();
  void post(std::function<void()> job);
  // Drops the jobs not started yet and joins the thread.
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

class WebWindow final : public shell::Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Main thread.
  static shell::Expected<std::shared_ptr<WebWindow>> create(const std::shared_ptr<GtkApp>& app,
                                                            shell::WindowConfig config);
  ~WebWindow() override;

  std::string label() const override { return label_; }
  shell::Status navigate(std::string_view url) override;
  shell::Expected<bool> restore_page() override;
  shell::Expected<std::string> url() override;
  shell::Expected<bool> is_visible() override;
  shell::Status show() override;
  shell::Status hide() override;
  shell::Status unminimize() override;
  shell::Status set_focus() override;
  void on_window_event(shell::WindowEventHandler handler) override;

  // Main thread: closes the window without asking its handlers.
  void destroy();

 private:
  WebWindow(std::weak_ptr<GtkApp> app, std::string label, const shell::WebProcessPacing& pacing)
      : app_(std::move(app)),
        label_(label),
        web_process_(std::move(label), std::chrono::steady_clock::now, shell::WEB_PROCESS_DEATH_LIMIT, pacing.span,
                     pacing.first_wait, pacing.longest_wait) {}
  template <class T>
  shell::Expected<T> on_main(std::function<shell::Expected<T>()> fn);
  void emit(const shell::WindowEvent& event);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_reload_due(gpointer self);
  // A key or button pressed in the window.
  static gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer self);
  // Main thread: every load the window asks of its view goes through here,
  // since a load may start a web process (see descriptors.hpp). `uri` empty:
  // the window's page again (see page_).
  void load(const std::string& uri = {});
  // Main thread: takes `uri` as the window's page, when it names one.
  void keep_page(const char* uri);
  // Main thread: the load that ends a wait for a later reload, in its place:
  // the watch counts the new web process's life from here.
  void restart_web_process(const std::string& uri = {});
  // Main thread: when a reload waits, loads the page now and says true.
  bool restore_now();
  // Main thread: ends a wait for a later reload; true when one was pending.
  bool end_reload_wait();

  std::weak_ptr<GtkApp> app_;
  const std::string label_;
  GtkWidget* window_ = nullptr;  // main thread only
  WebKitWebView* view_ = nullptr;
  std::string start_url_;
  // The page a new web process of the window loads: the last one the view
  // committed or moved to within its document, or the one a load under way
  // goes to, asked for by the program or by the page, until that load
  // commits or fails. Kept here, since WebKit forgets the view's URI when a
  // dead web process is not replaced at once, its own reload goes to the
  // last committed page, and it names the page of a load the page started
  // only once the answer has come. Main thread only.
  std::string page_;
  shell::WebProcessWatch web_process_;  // main thread only
  // The timer of a reload put off after repeated deaths of the web process;
  // 0 when none is pending. Main thread only.
  guint reload_due_ = 0;
  std::vector<shell::WindowEventHandler> handlers_;
  int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
};

class GtkApp final : public shell::App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(std::unique_ptr<AppContext> context, DesktopFacilities facilities, shell::InvokeHandler handler);
  ~GtkApp() override;

  // shell::App
  std::shared_ptr<shell::Window> get_window(std::string_view label) override;
  shell::Expected<std::shared_ptr<shell::Window>> create_window(shell::WindowConfig config) override;
  shell::Status create_tray(shell::TrayConfig config) override;
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override;
  shell::Expected<shell::Image> decode_png(std::span<const std::uint8_t> png) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  bool run_on_main_wait(std::function<void()> fn) override;
  shell::Runtime& runtime() override { return runtime_; }
  shell::UrlOpener& opener() override;
  shell::Notifications& notifications() override;

  // Main thread, from build(): web context, asset scheme, plugins in order.
  shell::Status start(std::vector<shell::Plugin> plugins, shell::ManagedState& builder_state);
  // Main thread: setup when the loop is ready, then the loop until exit().
  int run_loop(shell::SetupFn setup);
  // Main thread: closes windows and tray icons and lets go of the global
  // shortcuts. Idempotent.
  void release_ui();
  // Main thread: release_ui, then ends the IPC thread and the run time,
  // waiting for calls still running on them. Idempotent.
  void shutdown();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool has_opener() const { return opener_ != nullptr; }
  const AppContext& context() const { return *context_; }
  WebKitWebContext* web_context() const { return web_context_; }
  const std::string& ipc_key() const { return ipc_key_; }
  shell::ManagedState& managed_state() { return managed_; }

  // Main thread: a bridge message from `window`'s main frame, already
  // checked for the key. Applies the permission table and queues the call on
  // the IPC thread.
  void route_call(const std::shared_ptr<WebWindow>& window, const std::string& page_url, std::string command,
                  nlohmann::json args, bool bytes_payload, shell::Responder reply);
  void forget_window(const std::string& label, const WebWindow* which);

 protected:
  const shell::ManagedState& managed() const override { return managed_; }

 private:
  void serve(shell::Invoke& invoke);
  bool serve_facility(shell::Invoke& invoke);

  const std::thread::id main_thread_;
  std::unique_ptr<AppContext> context_;
  DesktopFacilities facilities_;
  shell::InvokeHandler handler_;
  shell::ManagedState managed_;
  shell::Runtime runtime_;
  IpcWorker ipc_;
  std::string ipc_key_;
  WebKitWebContext* web_context_ = nullptr;

  std::shared_ptr<shell::UrlOpener> opener_;
  std::shared_ptr<shell::Notifications> notifications_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<shell::TrayIcon>, std::less<>> trays_;

  // Ends every wait of run_on_main_wait once the loop has ended.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool loop_ended_ = false;

  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  bool shut_down_ = false;
};

// The local asset scheme on `context`, served from the app's asset table.
void register_local_scheme(WebKitWebContext* context, std::weak_ptr<GtkApp> app);

// The page scripts of a new webview and its end of the bridge.
void install_bridge(WebKitUserContentManager* manager, const std::shared_ptr<GtkApp>& app,
                    std::weak_ptr<WebWindow> window, const std::optional<std::string>& initialization_script);

// The ok/err envelope the core script expects, as JSON text.
std::string reply_envelope(const shell::Expected<shell::Reply>& reply);

}  // namespace solvane::platform
