#pragma once
// The running application and its builder.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "context/app_context.hpp"
#include "shell/facilities.hpp"
#include "shell/invoke.hpp"
#include "shell/runtime.hpp"
#include "shell/tray.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace solvane::shell {

// Values registered with the application, one per type, reachable by type.
class ManagedState {
 public:
  template <class T>
  void put(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    values_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Takes over every value of `other` (used when a builder becomes an app).
  void take_all(ManagedState& other) {
    std::scoped_lock lock(mu_, other.mu_);
    for (auto& [k, v] : other.values_) values_[k] = std::move(v);
    other.values_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The application handle's target. A handle (AppHandle) can be copied and
// moved to any thread.
class App {
 public:
  virtual ~App() = default;

  // Managed state: try_state may find nothing; state must succeed (a missing
  // value is a programming error and throws std::logic_error).
  template <class T>
  std::shared_ptr<T> try_state() const {
    return managed().get<T>();
  }
  template <class T>
  T& state() const {
    auto v = managed().get<T>();
    if (!v) throw std::logic_error("managed state not registered");
    return *v;
  }

  // Windows by label; nullptr when there is none. Any thread.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Creates a window, visible and focused. Main thread.
  // Failure: the shell's text.
  virtual Expected<std::shared_ptr<Window>> create_window(WindowConfig config) = 0;

  // Creates a tray icon that the application keeps until it exits. Main
  // thread. Failure: the shell's text.
  virtual Status create_tray(TrayConfig config) = 0;
  // Tray icons by id; nullptr when there is none. Any thread.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // PNG bytes to pixels. Any thread. Failure: the decoder's text.
  virtual Expected<Image> decode_png(std::span<const std::uint8_t> png) = 0;

  // Ends the event loop; the process then ends with `code`. Any thread.
  virtual void exit(int code) = 0;

  // Queues `fn` for the main thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits for it; runs it at once when
  // called on the main thread. False when the loop has ended and `fn` will
  // never run.
  virtual bool run_on_main_wait(std::function<void()> fn) = 0;

  virtual Runtime& runtime() = 0;
  virtual UrlOpener& opener() = 0;
  virtual Notifications& notifications() = 0;

 protected:
  virtual const ManagedState& managed() const = 0;
};

using AppHandle = std::shared_ptr<App>;

// Plugins, added to the builder in order.
struct OpenerPlugin {};
struct NotificationPlugin {};
struct AutostartPlugin {
  std::string entry_name;
  std::vector<std::string> args;
};
struct GlobalShortcutPlugin {
  std::vector<Shortcut> shortcuts;
  ShortcutHandler handler;
};
using Plugin = std::variant<OpenerPlugin, NotificationPlugin, AutostartPlugin, GlobalShortcutPlugin>;

// Called once, on the main thread, when the event loop is ready. An error is
// fatal: the shell reports it and the process ends with exit code 101.
using SetupFn = std::function<Status(const AppHandle&)>;

class RunnableApp {
 public:
  virtual ~RunnableApp() = default;
  virtual AppHandle handle() = 0;
  // Runs the event loop on the calling thread until an exit is requested and
  // returns its code. The caller ends the process with it.
  virtual int run() = 0;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    managed_.put<T>(std::move(value));
    return *this;
  }
  // The start-on-login plugin puts its manager into managed state as
  // shell::Autostart.
  virtual AppBuilder& plugin(Plugin plugin) = 0;
  virtual AppBuilder& invoke_handler(InvokeHandler handler) = 0;
  virtual AppBuilder& setup(SetupFn setup) = 0;

  // Creates the event loop and webview runtime and initialises every plugin
  // in order (the global shortcut registers its shortcuts here). Nothing is
  // shown yet. Failure: a description of the shell's error.
  virtual Expected<std::unique_ptr<RunnableApp>> build(std::unique_ptr<AppContext> context) = 0;

 protected:
  ManagedState managed_;
};

}  // namespace solvane::shell
