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
#include "support/semver.hpp"

namespace solvane {

struct RgbaImage {
  std::span<const std::uint8_t> pixels;  // static: red, green, blue, alpha per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How pages reach native code: straight to the handlers, no isolating frame.
enum class IpcPattern { Direct };

// Every value the program sets; anything not named here is the shell's default.
struct ContextConfig {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;
  // application
  std::vector<std::string> windows;  // configured windows: none, `main` is made in code
  bool tray_configured = false;      // the shell makes no tray icon of its own
  bool expose_global_api = true;
  bool macos_private_api = false;  // switches that concern only other operating systems
  bool windows_browser_extensions = false;
  // security
  std::optional<std::string> csp;      // none
  std::optional<std::string> dev_csp;  // none
  bool csp_hashes_allowed = true;      // hashes and nonces may be added to a local page's policy
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  IpcPattern ipc_pattern = IpcPattern::Direct;
  std::map<std::string, std::string> extra_headers;
  std::vector<std::string> capabilities;
  // build
  std::string frontend_dir;
  std::optional<std::string> dev_url;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
  // packaging
  std::vector<std::string> bundle_icons;
  // per-plugin settings: none, the plugins get their parameters in code
  std::map<std::string, std::string> plugins;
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

// The icon the shell gives a window that sets none: the 256 by 256 image of
// icons/icon.ico, decoded when the program is built.
RgbaImage default_window_icon();

// Builds the whole context from static data and an owned copy of `assets`.
// A pattern or version text that does not parse throws std::runtime_error
// with a description (fatal at start-up).
AppContext build_app_context(const AssetTable& assets);
// The body of the context-creation thread.
AppContext context_thread_main(AssetTable assets);
// The asset-table record of the embedded files.
AssetTable make_asset_table();

}  // namespace solvane
