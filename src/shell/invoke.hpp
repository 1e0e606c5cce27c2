#pragma once
// One IPC call from a page to a command of the program.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/types.hpp"

namespace solvane::shell {

class App;
class Window;
using AppHandle = std::shared_ptr<App>;

// A reply value. Objects keep their members in insertion order, so a record
// reaches the page with its keys in the order the program wrote them.
using Reply = nlohmann::ordered_json;

// The one-shot reply channel of a call: a JSON value resolves the page's
// promise, an error text rejects it. Replies after the first are ignored.
class Responder {
 public:
  using Fn = std::function<void(Expected<Reply>)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::make_shared<Fn>(std::move(fn))) {}
  void operator()(Expected<Reply> reply) const {
    if (!fn_ || !*fn_) return;
    auto fn = std::move(*fn_);
    *fn_ = nullptr;
    fn(std::move(reply));
  }
  void resolve(Reply value) const { (*this)(std::move(value)); }
  void reject(std::string text) const { (*this)(fail(std::move(text))); }

 private:
  std::shared_ptr<Fn> fn_;
};

struct Invoke {
  std::string command;
  nlohmann::json args;             // the page's argument object (may be null)
  std::shared_ptr<Window> window;  // the calling webview's window
  AppHandle app;
  Responder reply;
  // The page sent its arguments as raw bytes (an ArrayBuffer or typed array)
  // rather than a JSON object; `args` is then null. Last, so that positional
  // initialisation of the members above stays valid.
  bool bytes_payload = false;
};

// The program's invoke handler: true when it took the call (and will reply),
// false for a name it does not handle, in which case it must leave the call
// untouched; the shell then replies "Command {} not found".
// Runs on the shell's IPC handler thread, one call at a time, in order.
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace solvane::shell
