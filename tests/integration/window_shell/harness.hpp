#pragma once
// Runs a real GTK/WebKit application for one test: the test body runs on a
// driver thread while the main thread runs the event loop, and drives the
// page through the web view's own JavaScript entry point.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "platform/linux/app.hpp"
#include "shell/app.hpp"

namespace solvane::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Brotli-compressed asset entries made from plain texts, kept alive for the
// whole test program (the table refers to them).
class TestAssets {
 public:
  explicit TestAssets(std::map<std::string, std::string> files) {
    for (auto& [key, text] : files) {
      auto& stored = stored_.emplace_back();
      stored.resize(BrotliEncoderMaxCompressedSize(text.size()) + 16);
      std::size_t size = stored.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, stored.data());
      stored.resize(size);
      keys_.push_back(key);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back(AssetEntry{keys_[i], stored_[i]});
  }
  AssetTable table() const { return AssetTable(entries_, {}); }

 private:
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> stored_;
  std::vector<AssetEntry> entries_;
};

// A program invoke handler that records each call and answers from a table.
struct RecordingHandler {
  struct Call {
    std::string command;
    json args;
    std::thread::id thread;
    bool bytes = false;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, shell::Expected<json>> answers;

  shell::InvokeHandler handler() {
    return [this](shell::Invoke& invoke) {
      std::lock_guard lock(mu);
      auto it = answers.find(invoke.command);
      if (it == answers.end()) return false;
      calls.push_back({invoke.command, invoke.args, std::this_thread::get_id(), invoke.bytes_payload});
      invoke.reply(it->second);
      return true;
    };
  }
  std::vector<Call> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The web view inside the window with this title (main thread).
inline WebKitWebView* find_view(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && GTK_IS_BIN(w)) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
      if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(tops);
  return found;
}

inline GtkWindow* find_window(const std::string& title) {
  WebKitWebView* view = find_view(title);
  return view ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))) : nullptr;
}

// Runs `body` as an async JavaScript function in the main frame of the
// window titled `title` and returns its JSON result; {"error": text} when it
// threw. Driver thread.
inline json eval(const shell::AppHandle& app, const std::string& title, const std::string& body,
                 std::chrono::milliseconds timeout = 15s) {
  auto done = std::make_shared<std::promise<json>>();
  auto result = done->get_future();
  app->run_on_main([title, body, done] {
    WebKitWebView* view = find_view(title);
    if (!view) {
      done->set_value(json{{"error", "no such window"}});
      return;
    }
    auto* keep = new std::shared_ptr<std::promise<json>>(done);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<json>>> p(
              static_cast<std::shared_ptr<std::promise<json>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*p)->set_value(json{{"error", error ? error->message : "failed"}});
            g_clear_error(&error);
            return;
          }
          json out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            out = json::parse(text ? text : "null", nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          (*p)->set_value(out);
        },
        keep);
  });
  if (result.wait_for(timeout) != std::future_status::ready) return json{{"error", "timed out"}};
  return result.get();
}

// Polls `condition` (a JavaScript expression) until it is true.
inline bool wait_until(const shell::AppHandle& app, const std::string& title, const std::string& condition,
                       std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    json r = eval(app, title, "try { return !!(" + condition + "); } catch (e) { return false; }", 5s);
    if (r == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Builds an app over `facilities` with `context`, opens a window `main`
// titled `title` at `start` in setup, runs `drive` on a driver thread and
// ends the loop when it returns. Returns run()'s exit code.
struct ShellRun {
  std::vector<shell::Plugin> plugins;
  std::function<void(const shell::AppHandle&)> drive;
  shell::InvokeHandler handler;
  shell::WindowConfig window;
  std::function<void(shell::AppHandle, std::shared_ptr<shell::Window>)> after_window;
};

inline int run_app(std::unique_ptr<AppContext> context, ShellRun run, platform::DesktopFacilities facilities = {}) {
  auto builder = platform::make_gtk_app_builder(std::move(facilities));
  builder->invoke_handler(run.handler);
  for (auto& plugin : run.plugins) builder->plugin(plugin);
  std::thread driver;
  builder->setup([&](const shell::AppHandle& app) -> shell::Status {
    auto window = app->create_window(run.window);
    if (!window) return shell::fail(window.error());
    if (run.after_window) run.after_window(app, *window);
    driver = std::thread([app, drive = run.drive] {
      drive(app);
      app->exit(0);
    });
    return {};
  });
  auto runnable = builder->build(std::move(context));
  if (!runnable) {
    ADD_FAILURE() << "build failed: " << runnable.error();
    return -1;
  }
  const int code = (*runnable)->run();
  if (driver.joinable()) driver.join();
  return code;
}

}  // namespace solvane::testing
