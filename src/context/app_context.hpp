#pragma once
// The application context: everything fixed when the program is built, handed
// to the shell once at start-up. Built by build_app_context.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.hpp"
#include "context/permissions.hpp"

namespace solvane {

struct RgbaImage {
  std::span<const std::uint8_t> pixels;  // static: red, green, blue, alpha per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

struct ContextConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool expose_global_api = true;
  std::vector<std::string> capabilities;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  ContextConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> tray_icon;
  PermissionAuthority authority;
  std::unique_ptr<AssetTable> assets;
  std::optional<std::vector<std::string_view>> global_api_scripts;
};

// Builds the whole context from static data and an owned copy of `assets`.
// A pattern or version text that does not parse throws (fatal at start-up).
AppContext build_app_context(const AssetTable& assets);
// The body of the context-creation thread.
AppContext context_thread_main(AssetTable assets);
// The asset-table record of the embedded files.
AssetTable make_asset_table();

}  // namespace solvane
