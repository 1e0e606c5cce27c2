#pragma once
// The webview window of the shell. Every method may be called from any
// thread: the implementation carries the operation over to the main thread
// and, where a result is returned, waits for it there (no lock is held while
// waiting). On the main thread the operation runs at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"
#include "shell/web_process_watch.hpp"

namespace solvane::shell {

// A close request can be prevented through the request itself, so that the
// window is not destroyed.
class CloseRequest {
 public:
  virtual ~CloseRequest() = default;
  virtual void prevent_close() = 0;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Resized,
    Moved,
    ScaleFactorChanged,
    ThemeChanged,
    Other
  };
  Kind kind = Kind::Other;
  CloseRequest* close_request = nullptr;  // set for CloseRequested only
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  // Asks the webview to load `url` (an absolute URL text). Success means the
  // request was taken; whether the page loads is not reported.
  // Failure: the shell's description (e.g. the window is gone).
  virtual Status navigate(std::string_view url) = 0;

  // When the webview's web process has ended and its page waits to be
  // loaded again later (the process kept dying), loads it now and says true;
  // otherwise does nothing and says false. Failure: the shell's text.
  virtual Expected<bool> restore_page() = 0;

  // The URL of the page the webview shows now. Failure: the shell's text.
  virtual Expected<std::string> url() = 0;

  // A minimised window is visible; only a hidden one is not.
  virtual Expected<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;

  // Handlers run on the main thread, in the order attached.
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

// Where a new window starts: an absolute URL, or a path of the embedded
// assets served at the shell's local origin.
struct StartPage {
  enum class Kind { External, AppPath };
  Kind kind = Kind::AppPath;
  std::string value;
  static StartPage external(std::string url) { return {Kind::External, std::move(url)}; }
  static StartPage app_path(std::string path) { return {Kind::AppPath, std::move(path)}; }
};

struct WindowConfig {
  std::string label;
  StartPage start;
  std::string title;
  double inner_width = 800.0;
  double inner_height = 600.0;
  std::optional<double> min_inner_width;
  std::optional<double> min_inner_height;
  std::optional<Image> icon;
  // Runs in the main frame only, at document start, before the page's own
  // scripts, in every document the main frame loads.
  std::optional<std::string> initialization_script;
  bool centered = false;
  // How long the window waits before it loads its page again when its web
  // process keeps dying (see WebProcessWatch).
  WebProcessPacing web_process_pacing;
};

}  // namespace solvane::shell
