/*
 * Forwarders that expose the generated build-time data (the register script, the icons and the
 * global API scripts) under the names that the rest of the program uses.
 */
#include "context/embedded.hpp"

#include "context/app_context.hpp"
#include "context/generated_data.hpp"

namespace solvane {

std::string_view register_script() { return generated::register_script(); }
std::span<const std::uint8_t> window_icon_png() { return generated::window_icon_png(); }
std::span<const std::uint8_t> tray_icon_normal_png() { return generated::tray_icon_normal_png(); }
std::span<const std::uint8_t> tray_icon_attention_png() { return generated::tray_icon_attention_png(); }
std::span<const std::string_view> global_api_script_texts() { return generated::global_api_scripts(); }

}  // namespace solvane
