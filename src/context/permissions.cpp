/*
 * Turns the two build-time JSON texts into a PermissionAuthority and answers whether a command
 * call is allowed. build_permission_authority reads the catalogue into manifests and the resolved
 * table into allowed and denied grant lists keyed by command. It compiles every URL and label
 * pattern once, so check_command_access only tests them. Unreadable JSON or a bad pattern throws
 * std::runtime_error naming the cause.
 */
#include "context/permissions.hpp"

#include <stdexcept>

#include "context/generated_data.hpp"
#include "support/url_pattern.hpp"
#include "support/wildcard.hpp"

namespace solvane {
namespace {

using nlohmann::json;

// The compiled pattern is held by shared_ptr, so copies of a grant share one instance.
std::shared_ptr<const WildcardPattern> parse_label_pattern(const std::string& text) {
  auto p = WildcardPattern::parse(text);
  if (!p) throw std::runtime_error("invalid label pattern \"" + text + "\": " + p.error());
  return std::make_shared<const WildcardPattern>(std::move(*p));
}

// A remote URL of a capability, read as a URL Pattern constructor string with
// the capability defaults: a path that is missing, empty or "/" and a query or
// fragment that is missing or empty all become "*", so a bare origin admits
// every page of that origin. The port stays as written: no port means the
// scheme's default port only.
std::shared_ptr<const UrlPattern> parse_remote_pattern(const std::string& text) {
  auto init = UrlPattern::parse_constructor_string(text);
  if (!init) throw std::runtime_error("invalid URL pattern \"" + text + "\": " + init.error());
  auto& path = (*init)[UrlComponent::Pathname];
  // A pathname of "/" becomes "*", while a pathname such as "/app" is kept as written.
  if (!path || path->empty() || *path == "/") path = "*";
  for (auto c : {UrlComponent::Search, UrlComponent::Hash}) {
    auto& v = (*init)[c];
    if (!v || v->empty()) v = "*";
  }
  // The protocol gets no default, so every remote grant names its scheme.
  if (!(*init)[UrlComponent::Protocol])
    throw std::runtime_error("invalid URL pattern \"" + text + "\": it names no protocol");
  auto pattern = UrlPattern::create(*init);
  if (!pattern) throw std::runtime_error("invalid URL pattern \"" + text + "\": " + pattern.error());
  return std::make_shared<const UrlPattern>(std::move(*pattern));
}

std::map<std::string, std::vector<CommandGrant>> read_grants(const json& table) {
  std::map<std::string, std::vector<CommandGrant>> out;
  for (auto& [key, grants] : table.items()) {
    // out[key] creates the entry even for an empty grant list, and check_command_access refuses
    // such a key the same way it refuses a missing one.
    auto& list = out[key];
    for (auto& g : grants) {
      CommandGrant grant;
      if (g.at("local").get<bool>()) {
        grant.origin.kind = GrantOrigin::Kind::Local;
      } else {
        grant.origin.kind = GrantOrigin::Kind::Remote;
        grant.origin.pattern_text = g.at("url").get<std::string>();
        grant.origin.pattern = parse_remote_pattern(grant.origin.pattern_text);
      }
      for (auto& w : g.at("windows")) grant.window_patterns.push_back(parse_label_pattern(w.get<std::string>()));
      for (auto& w : g.at("webviews")) grant.webview_patterns.push_back(parse_label_pattern(w.get<std::string>()));
      list.push_back(std::move(grant));
    }
  }
  return out;
}

std::map<std::string, PermissionManifest> read_manifests(const json& catalogue) {
  std::map<std::string, PermissionManifest> out;
  for (auto& [key, m] : catalogue.items()) {
    PermissionManifest manifest;
    // A null default means the manifest has no default group.
    if (!m.at("default").is_null())
      manifest.default_group = PermissionGroup{m["default"].at("identifier").get<std::string>(),
                                               m["default"].at("members").get<std::vector<std::string>>()};
    for (auto& [id, p] : m.at("permissions").items()) {
      PermissionDef def;
      def.identifier = id;
      def.allow_commands = p.at("allow").get<std::vector<std::string>>();
      def.deny_commands = p.at("deny").get<std::vector<std::string>>();
      // An absent key leaves the optional empty, which is distinct from an empty list.
      if (p.contains("scope_allow")) def.scope_allow = p["scope_allow"].get<std::vector<json>>();
      if (p.contains("scope_deny")) def.scope_deny = p["scope_deny"].get<std::vector<json>>();
      manifest.permissions.emplace(id, std::move(def));
    }
    out.emplace(key, std::move(manifest));
  }
  return out;
}

bool any_matches(const std::vector<std::shared_ptr<const WildcardPattern>>& patterns, std::string_view label) {
  for (auto& p : patterns)
    if (p->matches(label)) return true;
  return false;
}

}  // namespace

PermissionReference split_permission_reference(std::string_view reference) {
  // "core:window:allow-close" splits into "core:window" and "allow-close", "sign-out" becomes
  // APP_MANIFEST_KEY and "sign-out", and a trailing ':' leaves an empty identifier.
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(APP_MANIFEST_KEY), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

PermissionAuthority build_permission_authority(std::string_view catalogue_json, std::string_view resolved_json) {
  json catalogue, resolved;
  try {
    catalogue = json::parse(catalogue_json);
    resolved = json::parse(resolved_json);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("unreadable permission data: ") + e.what());
  }
  PermissionAuthority a;
  a.manifests = read_manifests(catalogue);
  a.allowed_commands = read_grants(resolved.at("allowed"));
  a.denied_commands = read_grants(resolved.at("denied"));
  for (auto& [manifest, scope] : resolved.at("global_scopes").items())
    a.global_scopes[manifest] =
        ScopeEntries{scope.at("allowed").get<std::vector<json>>(), scope.at("denied").get<std::vector<json>>()};
  a.covers_app_commands = true;
  return a;
}

PermissionAuthority build_permission_authority() {
  return build_permission_authority(generated::permission_catalogue_json(), generated::resolved_permissions_json());
}

std::optional<std::vector<const CommandGrant*>> check_command_access(const PermissionAuthority& authority,
                                                                     std::string_view command_key,
                                                                     std::string_view window_label,
                                                                     std::string_view webview_label,
                                                                     const PageOrigin& origin) {
  // A grant fits when its origin kind matches the page's, when its pattern (for a remote grant)
  // tests the page URL, and when a webview or window pattern matches the label. A grant with no
  // label patterns never fits.
  auto fits = [&](const CommandGrant& grant) {
    bool origin_fits = false;
    if (grant.origin.kind == GrantOrigin::Kind::Local)
      origin_fits = origin.kind == PageOrigin::Kind::Local;
    else
      origin_fits =
          origin.kind == PageOrigin::Kind::Remote && grant.origin.pattern && grant.origin.pattern->test(origin.url);
    return origin_fits &&
           (any_matches(grant.webview_patterns, webview_label) || any_matches(grant.window_patterns, window_label));
  };
  const std::string key(command_key);
  // A denial that fits the caller outweighs every grant.
  if (auto denied = authority.denied_commands.find(key); denied != authority.denied_commands.end())
    for (const auto& grant : denied->second)
      if (fits(grant)) return std::nullopt;
  auto it = authority.allowed_commands.find(key);
  // A command with no allowed entry is refused, so the default is denial.
  if (it == authority.allowed_commands.end()) return std::nullopt;
  std::vector<const CommandGrant*> kept;
  for (const auto& grant : it->second)
    if (fits(grant)) kept.push_back(&grant);
  // Because of this test, a returned list always holds at least one grant.
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace solvane
