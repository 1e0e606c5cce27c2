#pragma once
// The data that the build-time context generator (capabilities/generator)
// emits; the context module builds the application context from it. Every
// span and text refers to static storage.
#include <cstdint>
#include <span>
#include <string_view>

#include "context/asset_table.hpp"

namespace solvane::generated {

// The permission catalogue as JSON: manifest key -> {"default": group or null,
// "permissions": identifier -> {"allow", "deny", ["scope_allow"], ["scope_deny"]}}.
std::string_view permission_catalogue_json();
// The resolved table as JSON: {"capabilities": [names], "allowed" / "denied":
// command key -> [grant], "global_scopes": manifest -> {"allowed", "denied"}};
// a grant is {"local": bool, ["url": pattern], "windows": [...], "webviews": [...]}.
std::string_view resolved_permissions_json();

std::span<const AssetEntry> asset_entries();
std::span<const ScriptHash> asset_global_hashes();

std::string_view register_script();
std::span<const std::uint8_t> window_icon_png();
std::span<const std::uint8_t> tray_icon_normal_png();
std::span<const std::uint8_t> tray_icon_attention_png();
std::span<const std::string_view> global_api_scripts();

// The largest image of icons/icon.ico, decoded to RGBA.
std::span<const std::uint8_t> default_window_icon_rgba();
std::uint32_t default_window_icon_width();
std::uint32_t default_window_icon_height();

}  // namespace solvane::generated
