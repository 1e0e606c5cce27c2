#pragma once
// Files built into the program at build time.
#include <cstdint>
#include <span>
#include <string_view>

namespace solvane {

// The register script (the asset "/register.js", with the build's backend
// origins), given to the main window as its main-frame initialization script.
std::string_view register_script();
// The application picture (the asset "/morvek-solvane-icon.png"), PNG.
std::span<const std::uint8_t> window_icon_png();
// The two tray pictures, PNG.
std::span<const std::uint8_t> tray_icon_normal_png();
std::span<const std::uint8_t> tray_icon_attention_png();
// The page scripts of the shell and its facilities, in injection order.
std::span<const std::string_view> global_api_script_texts();

}  // namespace solvane
