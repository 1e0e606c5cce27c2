/*
 * Tests the built-in permission authority in four parts: the catalogue of manifests and their
 * permissions, the resolved table of allowed commands, the access check for one command call, and
 * label wildcard patterns. The catalogue and table tests read one authority that authority()
 * builds once, and compare it with hand-written expectations whose counts are traced below.
 * Several access tests build their own authority from inline catalogue and table JSON, showing the
 * table format: allowed and denied lists per command key, each grant with a local flag or url plus
 * window and webview label patterns.
 */
#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/build_config.hpp"
#include "support/url_pattern.hpp"
#include "support/wildcard.hpp"

namespace solvane {
namespace {

// Expected origins come from the build configuration, so the remote grants and page URLs below
// follow whatever origins the build sets rather than fixed text.
const std::string PROD(build::DEFAULT_BACKEND_ORIGIN);
const std::string DEV(build::DEV_BACKEND_ORIGIN);

// A function-local static, so the authority is built on first use and then shared read-only by
// every test that calls this; the no-argument overload builds it from the program's own data,
// unlike the JSON overload used further down.
const PermissionAuthority& authority() {
  static const PermissionAuthority a = build_permission_authority();
  return a;
}

// ---------------------------------------------------------------------------
// The catalogue

TEST(PermissionCatalogue, HoldsFifteenManifestsInByteOrder) {
  // manifests iterates in key byte order, which puts "__app-acl__" first because '_' sorts before
  // lower-case letters, and "core" before "core:app" because a prefix sorts first.
  const auto& m = authority().manifests;
  std::vector<std::string> keys;
  for (auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "global-shortcut", "notification", "opener"}));

  struct Row {
    std::string key;
    std::size_t allow, deny;
    std::optional<std::size_t> group;
  };
  // Each row gives the counts of allow- and deny- permissions and the size of the default group,
  // with nullopt meaning no default group; "core" has no permissions of its own but a nine-member
  // group, and "opener" has one allow more than deny (see the naming test).
  const Row rows[] = {{"__app-acl__", 6, 6, std::nullopt},
                      {"autostart", 3, 3, 3},
                      {"core", 0, 0, 9},
                      {"core:app", 15, 15, 8},
                      {"core:event", 4, 4, 4},
                      {"core:image", 5, 5, 5},
                      {"core:menu", 22, 22, 22},
                      {"core:path", 8, 8, 8},
                      {"core:resources", 1, 1, 1},
                      {"core:tray", 12, 12, 12},
                      {"core:webview", 18, 18, 4},
                      {"core:window", 78, 78, 28},
                      {"global-shortcut", 5, 5, 0},
                      {"notification", 16, 16, 16},
                      {"opener", 4, 3, 3}};
  std::size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto& manifest = m.at(row.key);
    std::size_t allow = 0, deny = 0;
    for (auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      // No colon in an identifier keeps the last-colon split of references unambiguous, and no
      // underscore keeps the hyphen-to-underscore command mapping reversible.
      EXPECT_EQ(id.find(':'), std::string::npos);
      EXPECT_EQ(id.find('_'), std::string::npos);
      allow += id.starts_with("allow-");
      deny += id.starts_with("deny-");
      EXPECT_FALSE(p.scope_deny.has_value());
    }
    EXPECT_EQ(allow, row.allow);
    EXPECT_EQ(deny, row.deny);
    EXPECT_EQ(allow + deny, manifest.permissions.size());
    total += manifest.permissions.size();
    // ASSERT rather than EXPECT, because the branch below dereferences default_group.
    ASSERT_EQ(manifest.default_group.has_value(), row.group.has_value());
    if (row.group) {
      EXPECT_EQ(manifest.default_group->identifier, "default");
      EXPECT_EQ(manifest.default_group->members.size(), *row.group);
    }
  }
  // Sum of the allow and deny columns: 12+6+0+30+8+10+44+16+2+24+36+156+10+32+7 = 393.
  EXPECT_EQ(total, 393u);
}

TEST(PermissionCatalogue, PermissionsFollowTheNamingRule) {
  for (auto& [key, manifest] : authority().manifests) {
    for (auto& [id, p] : manifest.permissions) {
      SCOPED_TRACE(key + ":" + id);
      // The only permission that names no command; it carries a URL scope instead and is checked
      // on its own after the loop.
      if (key == "opener" && id == "allow-default-urls") continue;
      bool allow = id.starts_with("allow-");
      // The prefix lengths are 6 for "allow-" and 5 for "deny-", so "allow-is-enabled" gives
      // "is-enabled" and then the command "is_enabled".
      std::string command = id.substr(allow ? 6 : 5);
      std::replace(command.begin(), command.end(), '-', '_');
      EXPECT_EQ(p.allow_commands, allow ? std::vector<std::string>{command} : std::vector<std::string>{});
      EXPECT_EQ(p.deny_commands, allow ? std::vector<std::string>{} : std::vector<std::string>{command});
      EXPECT_FALSE(p.scope_allow.has_value());
      // Each command has both halves of its pair.
      EXPECT_TRUE(manifest.permissions.contains((allow ? "deny-" : "allow-") + id.substr(allow ? 6 : 5)));
    }
  }
  const auto& urls = authority().manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_TRUE(urls.deny_commands.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  // Comparing through JSON checks both content and order of the four URL scope entries.
  EXPECT_EQ(nlohmann::json(*urls.scope_allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
}

TEST(PermissionCatalogue, DefaultGroupsKeepTheirOrder) {
  const auto& m = authority().manifests;
  EXPECT_EQ(m.at("core").default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // Members keep their declared order, unlike the permissions map, which sorts them.
  EXPECT_EQ(m.at("core:app").default_group->members,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                      "allow-supports-multiple-windows"}));
  EXPECT_EQ(m.at("opener").default_group->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(m.at("autostart").default_group->members,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  // The group exists but is empty, so the shortcut commands in the table are reached only by
  // naming their permissions directly.
  EXPECT_TRUE(m.at("global-shortcut").default_group->members.empty());
  // The shell-version command sorts between its two neighbours.
  auto& app = m.at("core:app").permissions;
  auto it = app.find("allow-toolkit-version");
  ASSERT_NE(it, app.end());
  // In byte order "allow-supports-..." < "allow-toolkit-..." < "allow-version" because 's' < 't' <
  // 'v'.
  EXPECT_EQ(std::prev(it)->first, "allow-supports-multiple-windows");
  EXPECT_EQ(std::next(it)->first, "allow-version");
  // Every bare member names an allow permission of its own manifest.
  for (auto& [key, manifest] : m) {
    // "core" is skipped because its members are full references into other manifests, not bare
    // identifiers.
    if (!manifest.default_group || key == "core") continue;
    for (auto& member : manifest.default_group->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
      EXPECT_TRUE(manifest.permissions.contains(member)) << key << " " << member;
    }
  }
}

TEST(PermissionCatalogue, ReferencesSplitAtTheLastColonAndResolve) {
  struct Row {
    std::string ref, manifest, id;
  };
  // The text after the last colon is the identifier and everything before it the manifest; a
  // reference with no colon falls to the "__app-acl__" manifest, as the last row shows.
  const Row rows[] = {{"core:window:allow-hide", "core:window", "allow-hide"},
                      {"core:path:default", "core:path", "default"},
                      {"opener:default", "opener", "default"},
                      {"global-shortcut:allow-register", "global-shortcut", "allow-register"},
                      {"allow-solvane-status", "__app-acl__", "allow-solvane-status"}};
  const auto& m = authority().manifests;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ref);
    auto ref = split_permission_reference(r.ref);
    EXPECT_EQ(ref, (PermissionReference{r.manifest, r.id}));
    ASSERT_TRUE(m.contains(ref.manifest));
    // "default" resolves to the manifest's default group, not to an entry of its permissions map.
    if (ref.identifier == "default")
      EXPECT_TRUE(m.at(ref.manifest).default_group.has_value());
    else
      EXPECT_TRUE(m.at(ref.manifest).permissions.contains(ref.identifier));
  }
  // Commands outside a default group are reached only by naming their permission.
  const auto& window_group = m.at("core:window").default_group->members;
  // These three appear in the expected table even though the window default group leaves them out,
  // so the app must name them itself.
  for (std::string id : {"allow-hide", "allow-show", "allow-set-focus"})
    EXPECT_EQ(std::find(window_group.begin(), window_group.end(), id), window_group.end()) << id;
}

// ---------------------------------------------------------------------------
// The resolved table

struct ExpectedGrant {
  bool local;
  std::string url;
};

// Builds the expected command table: app commands keep their bare names, while plugin commands
// become "plugin:<name>|<command>", with "app" standing for the core:app manifest and the other
// core manifests likewise.
std::map<std::string, std::vector<ExpectedGrant>> expected_table() {
  std::map<std::string, std::vector<ExpectedGrant>> t;
  // One local grant with no URL: the command may be called only from the app's own pages.
  const std::vector<ExpectedGrant> local_only{{true, ""}};
  // A local grant followed by the production and development backend origins, in the order the
  // access tests rely on.
  const std::vector<ExpectedGrant> backend{{true, ""}, {false, PROD}, {false, DEV}};
  t["solvane_begin_signin"] = local_only;
  t["solvane_sign_out"] = local_only;
  t["solvane_status"] = local_only;
  t["solvane_signin_failed"] = backend;
  t["solvane_store_device_token"] = backend;
  t["solvane_take_pending_auth"] = backend;
  // Every command of the core default groups plus the separately named ones: window lists 28 group
  // commands plus hide, set_focus and show, and webview and global-shortcut list fewer than their
  // manifests hold; notification does not appear at all.
  const std::map<std::string, std::vector<std::string>> plugins = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "toolkit_version", "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"register", "unregister"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title",
        "hide",
        "set_focus",
        "show"}},
  };
  // 102 plugin keys in all, which with the six app commands gives the 108 checked below.
  for (auto& [plugin, commands] : plugins)
    for (auto& c : commands) t["plugin:" + plugin + "|" + c] = local_only;
  return t;
}

TEST(ResolvedTable, EqualsTheExpectedTableWhole) {
  const auto& a = authority();
  auto want = expected_table();
  // Six app commands plus 8+3+4+2+5+22+2+8+1+12+4+31 plugin commands is 108.
  ASSERT_EQ(want.size(), 108u);

  std::set<std::string> got_keys, want_keys;
  for (auto& [k, v] : a.allowed_commands) got_keys.insert(k);
  for (auto& [k, v] : want) want_keys.insert(k);
  EXPECT_EQ(got_keys, want_keys);

  std::size_t grants = 0, remote = 0, window_patterns = 0, single_local = 0;
  for (auto& [key, list] : a.allowed_commands) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(want.contains(key));
    const auto& expected = want.at(key);
    // The lists are compared position by position, so grant order matters as well as content.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& g = list[i];
      EXPECT_EQ(g.origin.kind == GrantOrigin::Kind::Local, expected[i].local);
      if (!expected[i].local) {
        EXPECT_EQ(g.origin.pattern_text, expected[i].url);
        // A remote grant must hold a compiled URL pattern besides its text.
        EXPECT_NE(g.origin.pattern, nullptr);
        ++remote;
      }
      ASSERT_EQ(g.window_patterns.size(), 1u);
      EXPECT_EQ(g.window_patterns[0]->text(), "main");
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_id.has_value());
      window_patterns += g.window_patterns.size();
    }
    grants += list.size();
    single_local += list.size() == 1 && list[0].origin.kind == GrantOrigin::Kind::Local;
  }
  // Three backend keys with three grants each and 105 keys with one local grant give 9 + 105 =
  // 114.
  EXPECT_EQ(grants, 114u);
  // Two remote grants on each of the three backend keys.
  EXPECT_EQ(remote, 6u);
  EXPECT_EQ(window_patterns, 114u);
  EXPECT_EQ(single_local, 105u);

  EXPECT_TRUE(a.denied_commands.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  // The table covers the app's own commands, so an app command missing from it is refused rather
  // than passed through.
  EXPECT_TRUE(a.covers_app_commands);
  ASSERT_EQ(a.global_scopes.size(), 1u);
  // Opener's URL scope, the only scope in the catalogue, ends up as a global scope rather than a
  // per-command one.
  const auto& opener = a.global_scopes.at("opener");
  EXPECT_EQ(nlohmann::json(opener.allowed),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener.denied.empty());
}

// ---------------------------------------------------------------------------
// The access test

std::string swap_loopback_name(const std::string& origin) {
  // "http://<host>:<port>" under the other common name of the loopback host.
  auto host_start = origin.find("://") + 3;
  auto colon = origin.rfind(':');
  std::string host = origin.substr(host_start, colon - host_start);
  return origin.substr(0, host_start) + (host == "localhost" ? "127.0.0.1" : "localhost") + origin.substr(colon);
}

// Everything after the scheme separator, so any port stays attached to the host.
std::string host_of(const std::string& origin) { return origin.substr(origin.find("://") + 3); }

// One row of the access table: the command key, the calling window label, the page URL or nothing
// for a local page, and the expected verdict.
struct AccessCase {
  std::string what;
  std::string key;
  std::string window;
  std::optional<std::string> remote_url;  // nothing: a local page
  bool allowed;
};

// Allowed rows pair a key with a page its grants admit; refused rows vary one thing at a time:
// scheme, host case, port, user info, backslash, query, window label, or a key absent from the
// table.
std::vector<AccessCase> access_cases() {
  const std::string prod_host = host_of(PROD);
  std::vector<AccessCase> c = {
      {"local page: status", "solvane_status", "main", {}, true},
      {"local page: begin sign-in", "solvane_begin_signin", "main", {}, true},
      {"local page: sign out", "solvane_sign_out", "main", {}, true},
      {"local page: take pending auth", "solvane_take_pending_auth", "main", {}, true},
      {"local page: hide window", "plugin:window|hide", "main", {}, true},
      {"local page: open url", "plugin:opener|open_url", "main", {}, true},
      {"local page: shortcut register", "plugin:global-shortcut|register", "main", {}, true},
      {"local page: register_all not granted", "plugin:global-shortcut|register_all", "main", {}, false},
      {"local page: open_path not granted", "plugin:opener|open_path", "main", {}, false},
      {"local page: misspelt own command", "solvane_statuss", "main", {}, false},
      {"local page: bare facility name", "hide", "main", {}, false},
      {"local page: deny permission name is no key", "deny-solvane-status", "main", {}, false},
      {"backend register page", "solvane_take_pending_auth", "main", PROD + "/framework", true},
      {"backend standalone surface", "solvane_store_device_token", "main", PROD + "/quarro/standalone?focus=decisions",
       true},
      {"backend origin without path", "solvane_signin_failed", "main", PROD, true},
      {"backend page with fragment", "solvane_signin_failed", "main", PROD + "/framework#x", true},
      {"backend with explicit default port", "solvane_take_pending_auth", "main", PROD + ":443/framework", true},
      {"backend host in upper case", "solvane_take_pending_auth", "main",
       "https://" +
           [&] {
             // Upper-casing the host must still match, since hosts compare case-insensitively once
             // the page URL is parsed.
             std::string h = prod_host;
             std::transform(h.begin(), h.end(), h.begin(), ::toupper);
             return h;
           }() +
           "/framework",
       true},
      {"backend page: status refused", "solvane_status", "main", PROD + "/framework", false},
      {"backend page: begin sign-in refused", "solvane_begin_signin", "main", PROD + "/framework", false},
      {"backend page: sign out refused", "solvane_sign_out", "main", PROD + "/framework", false},
      {"backend page: opener refused", "plugin:opener|open_url", "main", PROD + "/framework", false},
      {"backend page: window hide refused", "plugin:window|hide", "main", PROD + "/framework", false},
      {"dev backend page", "solvane_store_device_token", "main", DEV + "/framework", true},
      {"dev backend under the other loopback name", "solvane_store_device_token", "main",
       swap_loopback_name(DEV) + "/framework", false},
      {"dev backend over https", "solvane_store_device_token", "main", "https" + DEV.substr(4) + "/framework", false},
      {"dev backend on another port", "solvane_store_device_token", "main", DEV + "1/framework", false},
      {"production host over plain http", "solvane_take_pending_auth", "main", "http://" + prod_host + "/framework",
       false},
      {"production host on another port", "solvane_take_pending_auth", "main", PROD + ":8443/framework", false},
      {"third origin", "solvane_take_pending_auth", "main", "https://backend.other.test/framework", false},
      {"look-alike host suffix", "solvane_take_pending_auth", "main", PROD + ".evil.test/framework", false},
      {"production name as user info", "solvane_take_pending_auth", "main", PROD + "@evil.test/framework", false},
      {"backslash ends the host before the production name", "solvane_take_pending_auth", "main",
       "https://evil.test\\@" + prod_host + "/framework", false},
      {"production origin only in the query", "solvane_take_pending_auth", "main", "https://evil.test/?next=" + PROD,
       false},
      {"unparseable page URL", "solvane_take_pending_auth", "main", "not a url", false},
      {"other window, local page", "solvane_status", "settings", {}, false},
      {"other window, backend page", "solvane_take_pending_auth", "settings", PROD + "/framework", false},
  };
  // None of these keys is in the expected table, so each notification command is refused from both
  // local and backend pages.
  for (std::string n : {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}) {
    c.push_back({"notification from local page", "plugin:notification|" + n, "main", {}, false});
    c.push_back({"notification from backend page", "plugin:notification|" + n, "main", PROD + "/framework", false});
  }
  return c;
}

TEST(AccessTest, DecidesEveryCaseOfTheTable) {
  for (const auto& c : access_cases()) {
    SCOPED_TRACE(c.what + " [" + c.key + " from " + c.remote_url.value_or("local") + " in " + c.window + "]");
    // A remote origin carries the raw page URL, which the check parses itself; "not a url"
    // therefore reaches it unparsed and must be refused.
    PageOrigin origin = c.remote_url ? PageOrigin::remote(*c.remote_url) : PageOrigin::local();
    // The window label is passed for both the window and webview labels; a value means allowed and
    // holds pointers to the grants that fit.
    auto grants = check_command_access(authority(), c.key, c.window, c.window, origin);
    EXPECT_EQ(grants.has_value(), c.allowed);
    if (grants) {
      EXPECT_FALSE(grants->empty());
      for (auto* g : *grants)
        EXPECT_EQ(g->origin.kind, c.remote_url ? GrantOrigin::Kind::Remote : GrantOrigin::Kind::Local);
    }
  }
}

TEST(AccessTest, KeepsOnlyTheGrantsThatFitInTableOrder) {
  // The key has three grants: local, production and development. A development page fits only the
  // third, so exactly one pointer comes back.
  auto grants = check_command_access(authority(), "solvane_store_device_token", "main", "main",
                                     PageOrigin::remote(DEV + "/framework"));
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0]->origin.pattern_text, DEV);
}

TEST(AccessTest, WebviewLabelAloneCanAdmit) {
  // A grant fits when either its window or its webview patterns take the caller.
  auto grants = check_command_access(authority(), "solvane_status", "main", "some-webview", PageOrigin::local());
  EXPECT_TRUE(grants.has_value());
}

TEST(AccessTest, ADenialOutweighsAGrant) {
  // A minimal catalogue with only an app manifest; the table denies the same grant it allows, and
  // the denial wins.
  auto catalogue = R"({"__app-acl__":{"default":null,"permissions":{}}})";
  auto table = R"({"allowed":{"solvane_status":[{"local":true,"windows":["main"],"webviews":[]}]},
                   "denied":{"solvane_status":[{"local":true,"windows":["main"],"webviews":[]}]},
                   "global_scopes":{}})";
  auto a = build_permission_authority(catalogue, table);
  EXPECT_FALSE(check_command_access(a, "solvane_status", "main", "main", PageOrigin::local()).has_value());
}

TEST(AccessTest, RemoteUrlsDefaultToEveryPathQueryAndFragment) {
  struct Row {
    std::string pattern, page;
    bool allowed;
  };
  const Row rows[] = {
      {"https://a.test/", "https://a.test/deep/path?q=1#frag", true},
      {"https://a.test/?", "https://a.test/x?y", true},
      {"https://a.test/#", "https://a.test/x#y", true},
      {"https://a.test", "https://a.test:443/", true},
      {"https://a.test", "https://a.test:444/", false},
      {"https://a.test:8443", "https://a.test:8443/x", true},
      {"https://a.test:8443", "https://a.test/x", false},
      {"https://a.test/app", "https://a.test/app?x#y", true},
      {"https://a.test/app", "https://a.test/app/more", false},
      {"https://a.test/app?mode=1", "https://a.test/app?mode=2", false},
      {"https://*.a.test", "https://www.a.test/", true},
      {"https://*.a.test", "https://a.test/", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern + " vs " + r.page);
    // Each row builds a one-grant table for key "k" with its URL pattern, and an empty catalogue
    // is enough for the check.
    std::string table = R"({"allowed":{"k":[{"local":false,"url":")" + r.pattern +
                        R"(","windows":["main"],"webviews":[]}]},"denied":{},"global_scopes":{}})";
    // Rows show that a pattern with no query or fragment accepts any, that a path must match
    // whole, and that 443 counts as the https default port.
    auto a = build_permission_authority("{}", table);
    EXPECT_EQ(check_command_access(a, "k", "main", "main", PageOrigin::remote(r.page)).has_value(), r.allowed);
  }
}

TEST(AccessTest, APatternThatDoesNotParseFailsTheBuildOfTheTable) {
  auto catalogue = R"({})";
  // Three ways the build throws: a URL pattern that does not parse, a relative URL, and an empty
  // window label, which WildcardPattern::parse rejects.
  for (std::string grant : {R"({"local":false,"url":"https://{x","windows":["main"],"webviews":[]})",
                            R"({"local":false,"url":"/relative","windows":["main"],"webviews":[]})",
                            R"({"local":true,"windows":[""],"webviews":[]})"}) {
    SCOPED_TRACE(grant);
    std::string table = R"({"allowed":{"k":[)" + grant + R"(]},"denied":{},"global_scopes":{}})";
    EXPECT_THROW(build_permission_authority(catalogue, table), std::runtime_error);
  }
}

// ---------------------------------------------------------------------------
// Label wildcards

TEST(WildcardPattern, MatchesLabels) {
  struct Row {
    std::string pattern, label;
    bool match;
  };
  // Matching covers the whole label and is case-sensitive: '*' takes any run including none, '?'
  // takes exactly one character, and a backslash makes the next character literal.
  const Row rows[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"*", "anything", true},
      {"main*", "main", true},
      {"main*", "main-2", true},
      {"*-view", "a-view", true},
      {"*-view", "a-vie", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"?", "\xc3\xa9", true},
      {"*a", "bbba", true},
  };
  for (const auto& r : rows) {
    auto p = WildcardPattern::parse(r.pattern);
    ASSERT_TRUE(p.has_value()) << r.pattern;
    EXPECT_EQ(p->matches(r.label), r.match) << r.pattern << " vs " << r.label;
  }
  EXPECT_FALSE(WildcardPattern::parse("").has_value());
  // A trailing backslash escapes nothing, so the pattern is rejected.
  EXPECT_FALSE(WildcardPattern::parse("main\\").has_value());
}

}  // namespace
}  // namespace solvane
