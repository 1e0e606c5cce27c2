#pragma once
// The permission catalogue and the resolved permission table that decide
// which page may call which command.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class UrlPattern;       // support/url_pattern.hpp
class WildcardPattern;  // support/wildcard.hpp

// The manifest of the program's own commands; they are keyed by bare name,
// every other manifest's commands by "plugin:<manifest without core:>|<name>".
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

struct PermissionDef {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionGroup {
  std::string identifier;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionDef> permissions;
};

struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string pattern_text;                   // Remote only
  std::shared_ptr<const UrlPattern> pattern;  // Remote only, shared by copies
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::shared_ptr<const WildcardPattern>> window_patterns;
  std::vector<std::shared_ptr<const WildcardPattern>> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeEntries {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

struct PermissionAuthority {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;
  bool covers_app_commands = true;
};

// Where the calling page comes from: a page the shell serves itself from the
// embedded assets, or a remote page with its URL.
struct PageOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // for Remote
  static PageOrigin local() { return {Kind::Local, {}}; }
  static PageOrigin remote(std::string u) { return {Kind::Remote, std::move(u)}; }
};

// A reference "<manifest key>:<identifier>" to a permission or to a
// manifest's "default" group. It splits at the last ':', since manifest keys
// such as "core:window" hold one themselves; a reference without ':' names
// an entry of the program's own manifest.
struct PermissionReference {
  std::string manifest;
  std::string identifier;
  friend bool operator==(const PermissionReference&, const PermissionReference&) = default;
};
PermissionReference split_permission_reference(std::string_view reference);

// The resolved table that the build produced, with its patterns parsed.
// Throws std::runtime_error naming the pattern when one does not parse.
PermissionAuthority build_permission_authority();
// The same from the two JSON texts the build-time generator writes (the
// catalogue and the resolved table); used by the above and by tests.
PermissionAuthority build_permission_authority(std::string_view catalogue_json, std::string_view resolved_json);

// The grants that let `command_key` through for this window, webview and page
// origin, in table order; nothing when the call must be refused.
std::optional<std::vector<const CommandGrant*>> check_command_access(const PermissionAuthority& authority,
                                                                     std::string_view command_key,
                                                                     std::string_view window_label,
                                                                     std::string_view webview_label,
                                                                     const PageOrigin& origin);

}  // namespace solvane
