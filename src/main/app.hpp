#pragma once
// Start-up: assembly of the application and the setup step.
#include "shell/app.hpp"

namespace solvane {

// The program's main body. Ends the process: 0 after quit, 101 after a fatal
// start-up failure.
[[noreturn]] void run_app();

// The setup step, called once by the shell on the main thread.
shell::Status setup_app(const shell::AppHandle& app);

}  // namespace solvane
