#pragma once
// Start-up: assembly of the application and the setup step.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "context/app_context.hpp"
#include "shell/app.hpp"

namespace solvane {

// The program's main body. Ends the process: 0 after quit, 101 after a fatal
// start-up failure.
[[noreturn]] void run_app();

// Everything run_app does short of ending the process: assembles, builds and
// runs the application, and returns the exit code (101 after a fatal start-up
// failure, with its line written). Main thread. `on_loop_end`, when given, is
// called with the code as soon as the event loop has ended and the window
// and tray are gone, before the run time's threads are waited for.
int run_app_until_exit(const std::function<void(int)>& on_loop_end = {});

// The setup step, called once by the shell on the main thread.
shell::Status setup_app(const shell::AppHandle& app);

inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

struct ContextFailure {
  enum class Kind { Spawn, Panicked };
  Kind kind;
  std::string reason;  // the system's reason, or what the body threw
};

// Runs `body` with `assets` on a new thread with a stack of `stack_bytes` and
// waits for it. Spawn: the thread could not be started; Panicked: the body
// threw.
std::expected<AppContext, ContextFailure> build_context_on_thread(
    AssetTable assets, std::size_t stack_bytes = CONTEXT_STACK_BYTES,
    std::function<AppContext(AssetTable)> body = context_thread_main);

}  // namespace solvane
