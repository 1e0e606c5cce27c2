#pragma once
// The origin gates with which the program's commands begin: a second test
// inside the program, after the shell's permission table, of where the
// calling page belongs.
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace solvane {

// Admits the shell's local pages only.
// Errors: "could not inspect window url: {}",
// "solvane command is only available to the local shell surface".
shell::Status require_local_surface(shell::Window& window);

// Admits pages whose origin is exactly backend_base_url(), read for this call.
// Errors: "could not inspect window url: {}", "window origin has no host",
// "solvane command rejected for this origin".
shell::Status require_backend_origin(shell::Window& window);

}  // namespace solvane
