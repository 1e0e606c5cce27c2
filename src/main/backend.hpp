#pragma once
// Where the backend lives, and navigation of the main window.
#include <string>
#include <string_view>

#include "auth/endpoints.hpp"
#include "shell/app.hpp"
#include "support/backend_variable.hpp"
#include "support/build_config.hpp"

namespace solvane {

inline constexpr std::string_view DEFAULT_BACKEND_ORIGIN = build::DEFAULT_BACKEND_ORIGIN;
inline constexpr std::string_view DEV_BACKEND_ORIGIN = build::DEV_BACKEND_ORIGIN;
inline constexpr std::string_view STANDALONE_PATH = endpoints::STANDALONE;
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// MORVEK_SOLVANE_BACKEND (read on every call), else DEFAULT_BACKEND_ORIGIN,
// with every trailing "/" removed. Any thread; never fails.
std::string backend_base_url();

// Sends window `main` to an absolute http(s) URL or to a local asset path.
// Errors: "main window missing", "bad url: {}", "bad asset url: {}",
// "navigate failed: {}". Any thread.
shell::Status navigate_main(const shell::AppHandle& app, std::string_view target);

// navigate_main to backend_base_url() + STANDALONE_PATH. A base that
// check_backend_base refuses fails with "bad url: {}" and its text, without
// navigating.
shell::Status open_standalone(const shell::AppHandle& app);

}  // namespace solvane
