/*
 * Builds the application context that the shell receives at start-up from compile-time constants
 * and the generated data. It sets the product identity and configuration switches, parses the
 * version into the package identity, builds the permission authority, and stores an owned copy of
 * the asset table. build_app_context throws std::runtime_error when the version or a permission
 * pattern does not parse; context_thread_main only forwards its table to it.
 */
#include "context/app_context.hpp"

#include <stdexcept>

#include "context/generated_data.hpp"

namespace solvane {
namespace {

constexpr std::string_view PRODUCT_NAME = "MORVEK Solvane";
constexpr std::string_view PRODUCT_VERSION = "0.1.0";
constexpr std::string_view APP_IDENTIFIER = "duro.morvek.solvane";
constexpr std::string_view PACKAGE_AUTHORS = "MORVEK";
constexpr std::string_view PACKAGE_DESCRIPTION =
    "MORVEK Solvane \u2014 thin desktop tray shell over /quarro/standalone";
constexpr std::string_view PACKAGE_NAME = "morvek-solvane";

}  // namespace

RgbaImage default_window_icon() {
  return RgbaImage{generated::default_window_icon_rgba(), generated::default_window_icon_width(),
                   generated::default_window_icon_height()};
}

AssetTable make_asset_table() { return AssetTable(generated::asset_entries(), generated::asset_global_hashes()); }

AppContext build_app_context(const AssetTable& assets) {
  ContextConfig config;
  config.product_name = std::string(PRODUCT_NAME);
  // One text feeds both config.version and parse_semver below, so the two versions cannot
  // disagree.
  std::string version_text(PRODUCT_VERSION);
  config.version = version_text;
  config.identifier = std::string(APP_IDENTIFIER);

  config.capabilities = {"default", "backend-register"};
  config.expose_global_api = true;
  config.csp_hashes_allowed = true;
  config.ipc_pattern = IpcPattern::Direct;
  config.frontend_dir = "../loader";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

  // The context owns a heap copy of the table record, and the copy still refers to the same static
  // file data.
  auto owned_assets = std::make_unique<AssetTable>(assets);

  PackageIdentity package;
  package.name = std::string(PRODUCT_NAME);
  auto version = parse_semver(version_text);
  // A version that does not parse stops the build of the context with the parser's message.
  if (!version) throw std::runtime_error(version.error());
  package.version = std::move(*version);
  package.authors = PACKAGE_AUTHORS;
  package.description = PACKAGE_DESCRIPTION;
  package.package_name = PACKAGE_NAME;

  // Throws std::runtime_error when the permission data cannot be read or a pattern in it does not
  // parse.
  PermissionAuthority authority = build_permission_authority();

  // app_icon and tray_icon stay unset, and global_api_scripts copies only the views, whose texts
  // live in static storage.
  AppContext context{
      .config = std::move(config),
      .package = std::move(package),
      .app_icon = std::nullopt,
      .default_window_icon = default_window_icon(),
      .tray_icon = std::nullopt,
      .authority = std::move(authority),
      .assets = std::move(owned_assets),
      .global_api_scripts =
          std::vector<std::string_view>(generated::global_api_scripts().begin(), generated::global_api_scripts().end()),
  };
  return context;
}

// Takes the table by value, so the thread holds its own record for the length of the call.
AppContext context_thread_main(AssetTable assets) { return build_app_context(assets); }

}  // namespace solvane
