// Build-time generator of the application context's data. Reads the
// permission catalogue and the capability definitions, resolves which command
// each capability grants to which pages, and packs the local web files, the
// page scripts and the icons; writes all of it as C++ for the context module.
//
//   context_generator tables OUT.cpp --catalogue FILE --capability FILE...
//       --loader DIR --global-script FILE... --window-icon FILE
//       --tray-normal FILE --tray-attention FILE
//       --default-origin ORIGIN --dev-origin ORIGIN
//   context_generator pixels OUT.cpp --ico FILE
//   context_generator png256 OUT.png --ico FILE      (the largest icon image)
//
// Any inconsistency in the inputs (an unknown permission, a missing icon, a
// malformed file) fails the build with a message naming the input.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct GenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw GenError("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

json read_json(const fs::path& p) {
  try {
    return json::parse(to_text(read_file(p)));
  } catch (const json::exception& e) {
    throw GenError(p.string() + ": " + e.what());
  }
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------
// Permission catalogue

struct Permission {
  std::vector<std::string> allow, deny;
  std::optional<json> scope_allow, scope_deny;
};

struct Manifest {
  std::optional<std::vector<std::string>> default_members;
  std::map<std::string, Permission> permissions;
};

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::map<std::string, Manifest> load_catalogue(const fs::path& file) {
  json doc = read_json(file);
  std::map<std::string, Manifest> manifests;
  for (auto& [key, m] : doc.at("manifests").items()) {
    Manifest manifest;
    for (const std::string cmd : m.at("commands")) {
      if (cmd.find('-') != std::string::npos || cmd.empty())
        throw GenError(file.string() + ": command \"" + cmd + "\" of " + key + " must be snake_case");
      manifest.permissions["allow-" + dashed(cmd)] = Permission{{cmd}, {}, {}, {}};
      manifest.permissions["deny-" + dashed(cmd)] = Permission{{}, {cmd}, {}, {}};
    }
    if (m.contains("permissions")) {
      for (auto& [id, p] : m["permissions"].items()) {
        if (manifest.permissions.contains(id)) throw GenError(file.string() + ": " + key + ":" + id + " repeats");
        Permission perm;
        if (p.contains("scope_allow")) perm.scope_allow = p["scope_allow"];
        if (p.contains("scope_deny")) perm.scope_deny = p["scope_deny"];
        manifest.permissions[id] = std::move(perm);
      }
    }
    if (m.contains("default")) manifest.default_members = m["default"].get<std::vector<std::string>>();
    for (auto& [id, p] : manifest.permissions)
      if (id.find(':') != std::string::npos) throw GenError(file.string() + ": identifier " + id + " holds ':'");
    manifests[key] = std::move(manifest);
  }
  return manifests;
}

json catalogue_json(const std::map<std::string, Manifest>& manifests) {
  json out = json::object();
  for (auto& [key, m] : manifests) {
    json jm;
    jm["default"] = m.default_members ? json{{"identifier", "default"}, {"members", *m.default_members}} : json();
    json perms = json::object();
    for (auto& [id, p] : m.permissions) {
      json jp{{"allow", p.allow}, {"deny", p.deny}};
      if (p.scope_allow) jp["scope_allow"] = *p.scope_allow;
      if (p.scope_deny) jp["scope_deny"] = *p.scope_deny;
      perms[id] = std::move(jp);
    }
    jm["permissions"] = std::move(perms);
    out[key] = std::move(jm);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Capabilities and their resolution

constexpr std::string_view APP_MANIFEST = "__app-acl__";

struct Capability {
  std::string identifier;
  std::vector<std::string> windows, webviews;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<std::string> permissions;
};

Capability load_capability(const fs::path& file, const std::string& default_origin, const std::string& dev_origin) {
  json j = read_json(file);
  Capability c;
  c.identifier = j.at("identifier");
  c.windows = j.at("windows").get<std::vector<std::string>>();
  c.webviews = j.value("webviews", std::vector<std::string>{});
  c.local = j.at("local");
  for (std::string url : j.value("remote", std::vector<std::string>{})) {
    url = replace_all(url, "@DEFAULT_BACKEND_ORIGIN@", default_origin);
    url = replace_all(url, "@DEV_BACKEND_ORIGIN@", dev_origin);
    c.remote.push_back(url);
  }
  c.permissions = j.at("permissions").get<std::vector<std::string>>();
  if (c.windows.empty() && c.webviews.empty())
    throw GenError(file.string() + ": capability " + c.identifier + " names no window or webview");
  return c;
}

struct Resolved {
  json allowed = json::object();
  json denied = json::object();
  json global_scopes = json::object();
};

std::string command_key(const std::string& manifest, const std::string& command) {
  if (manifest == APP_MANIFEST) return command;
  std::string plugin = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  return "plugin:" + plugin + "|" + command;
}

// A reference "<manifest>:<identifier>" splits at its last ':' (manifest keys
// such as "core:window" hold one themselves); a bare identifier names a
// permission of the program's own manifest.
void expand(const std::map<std::string, Manifest>& manifests, const std::string& ref, const std::string& context,
            std::vector<std::pair<std::string, const Permission*>>& out, int depth = 0) {
  if (depth > 8) throw GenError(context + ": group references nest too deep at " + ref);
  auto colon = ref.rfind(':');
  std::string key = colon == std::string::npos ? std::string(APP_MANIFEST) : ref.substr(0, colon);
  std::string id = colon == std::string::npos ? ref : ref.substr(colon + 1);
  auto m = manifests.find(key);
  if (m == manifests.end()) throw GenError(context + ": unknown manifest in " + ref);
  if (id == "default") {
    if (!m->second.default_members) throw GenError(context + ": " + key + " has no default group");
    for (auto& member : *m->second.default_members) {
      if (member.find(':') != std::string::npos)
        expand(manifests, member, context + " via " + ref, out, depth + 1);
      else
        expand(manifests, key + ":" + member, context + " via " + ref, out, depth + 1);
    }
    return;
  }
  auto p = m->second.permissions.find(id);
  if (p == m->second.permissions.end()) throw GenError(context + ": unknown permission " + ref);
  out.emplace_back(key, &p->second);
}

Resolved resolve_capabilities(const std::vector<Capability>& capabilities,
                              const std::map<std::string, Manifest>& manifests) {
  Resolved r;
  for (auto& cap : capabilities) {
    std::vector<json> grants;
    if (cap.local) grants.push_back({{"local", true}, {"windows", cap.windows}, {"webviews", cap.webviews}});
    for (auto& url : cap.remote)
      grants.push_back({{"local", false}, {"url", url}, {"windows", cap.windows}, {"webviews", cap.webviews}});
    for (auto& ref : cap.permissions) {
      std::vector<std::pair<std::string, const Permission*>> perms;
      expand(manifests, ref, "capability " + cap.identifier, perms);
      for (auto& [manifest, perm] : perms) {
        for (auto& cmd : perm->allow)
          for (auto& g : grants) r.allowed[command_key(manifest, cmd)].push_back(g);
        for (auto& cmd : perm->deny)
          for (auto& g : grants) r.denied[command_key(manifest, cmd)].push_back(g);
        if (perm->allow.empty() && perm->deny.empty()) {
          json& scope = r.global_scopes[manifest];
          if (scope.is_null()) scope = {{"allowed", json::array()}, {"denied", json::array()}};
          if (perm->scope_allow)
            for (auto& e : *perm->scope_allow) scope["allowed"].push_back(e);
          if (perm->scope_deny)
            for (auto& e : *perm->scope_deny) scope["denied"].push_back(e);
        }
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Web files, hashes and images

Bytes brotli(const Bytes& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                             &size, out.data()))
    throw GenError("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const Bytes& in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr)) throw GenError("sha256 failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

struct Asset {
  std::string key;
  Bytes plain;
  Bytes stored;
};

// Scripts first, then pages, then everything else, each by key: the order in
// which the table is iterated.
int asset_rank(const std::string& key) {
  if (key.ends_with(".js")) return 0;
  if (key.ends_with(".html")) return 1;
  return 2;
}

std::vector<Asset> load_assets(const fs::path& dir, const std::string& default_origin, const std::string& dev_origin) {
  std::vector<Asset> assets;
  if (!fs::is_directory(dir)) throw GenError("missing folder " + dir.string());
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto rel = fs::relative(entry.path(), dir);
    bool hidden = false;
    for (auto& part : rel)
      if (part.string().starts_with(".")) hidden = true;
    if (hidden) continue;
    Asset a;
    a.key = "/" + rel.generic_string();
    a.plain = read_file(entry.path());
    if (a.key.ends_with(".js") || a.key.ends_with(".html")) {
      std::string text = to_text(a.plain);
      text = replace_all(text, "@DEFAULT_BACKEND_ORIGIN@", default_origin);
      text = replace_all(text, "@DEV_BACKEND_ORIGIN@", dev_origin);
      a.plain = to_bytes(text);
    }
    a.stored = brotli(a.plain);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) {
    return std::pair(asset_rank(x.key), x.key) < std::pair(asset_rank(y.key), y.key);
  });
  return assets;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Pixels {
  Bytes rgba;
  std::uint32_t width = 0, height = 0;
};

// The largest image of an .ico file, which must be a PNG entry.
Bytes largest_ico_png(const fs::path& file) {
  Bytes ico = read_file(file);
  auto bad = [&](const std::string& why) { return GenError(file.string() + ": " + why); };
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) throw bad("not an icon file");
  std::size_t count = ico[4] | (ico[5] << 8);
  if (count == 0 || ico.size() < 6 + 16 * count) throw bad("truncated icon directory");
  std::size_t best = 0;
  unsigned best_side = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t e = 6 + 16 * i;
    unsigned side = ico[e] == 0 ? 256 : ico[e];
    if (side > best_side) {
      best_side = side;
      best = e;
    }
  }
  std::uint32_t size = le32(ico, best + 8), offset = le32(ico, best + 12);
  if (static_cast<std::uint64_t>(offset) + size > ico.size()) throw bad("image data out of bounds");
  static const std::uint8_t png_sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || std::memcmp(ico.data() + offset, png_sig, 8) != 0) throw bad("largest image is not PNG");
  return Bytes(ico.begin() + offset, ico.begin() + offset + size);
}

Pixels decode_largest_ico_image(const fs::path& file) {
  Bytes png = largest_ico_png(file);
  auto bad = [&](const std::string& why) { return GenError(file.string() + ": " + why); };
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) throw bad(image.message);
  image.format = PNG_FORMAT_RGBA;
  Pixels px;
  px.width = image.width;
  px.height = image.height;
  px.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.rgba.data(), 0, nullptr)) throw bad(image.message);
  return px;
}

// ---------------------------------------------------------------------------
// C++ output

class Emitter {
 public:
  std::string bytes(const std::string& name, const Bytes& data) {
    out_ << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i % 24 == 0) out_ << "\n   ";
      out_ << ' ' << static_cast<unsigned>(data[i]) << ',';
    }
    // An array cannot be empty; the span below keeps the true size.
    if (data.empty()) out_ << " 0";
    out_ << "\n};\n";
    sizes_[name] = data.size();
    return "std::span<const std::uint8_t>(" + name + ", " + std::to_string(data.size()) + ")";
  }
  std::string text(const std::string& name, std::string_view data) {
    bytes(name, Bytes(data.begin(), data.end()));
    return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + std::to_string(data.size()) + ")";
  }
  static std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  std::ostringstream& raw() { return out_; }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::map<std::string, std::size_t> sizes_;
};

void write_if_changed(const fs::path& file, const std::string& content) {
  if (fs::exists(file) && to_text(read_file(file)) == content) {
    // Keep the old file but make it newer than the inputs, so that the build
    // does not run the generator again.
    fs::last_write_time(file, fs::file_time_type::clock::now());
    return;
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw GenError("cannot write " + file.string());
}

const char* HEADER =
    "// Generated at build time by the context generator from capabilities/, loader/,\n"
    "// icons/ and src/shell/js/. Do not edit.\n"
    "#include \"context/generated_data.hpp\"\n\n"
    "namespace solvane::generated {\nnamespace {\n\n";

struct Args {
  std::string mode;
  fs::path out;
  std::map<std::string, std::vector<std::string>> opts;
  const std::string& one(const std::string& key) const {
    auto it = opts.find(key);
    if (it == opts.end() || it->second.size() != 1) throw GenError("expected exactly one --" + key);
    return it->second.front();
  }
  std::vector<std::string> many(const std::string& key) const {
    auto it = opts.find(key);
    return it == opts.end() ? std::vector<std::string>{} : it->second;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 3) throw GenError("usage: context_generator (tables|pixels|png256) OUT --option value...");
  Args a;
  a.mode = argv[1];
  a.out = argv[2];
  for (int i = 3; i < argc; i += 2) {
    std::string key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) throw GenError("bad argument " + key);
    a.opts[key.substr(2)].push_back(argv[i + 1]);
  }
  return a;
}

void emit_tables(const Args& a) {
  const std::string default_origin = a.one("default-origin");
  const std::string dev_origin = a.one("dev-origin");
  auto manifests = load_catalogue(a.one("catalogue"));
  std::vector<Capability> capabilities;
  json capability_names = json::array();
  for (auto& f : a.many("capability")) {
    capabilities.push_back(load_capability(f, default_origin, dev_origin));
    capability_names.push_back(capabilities.back().identifier);
  }
  Resolved resolved = resolve_capabilities(capabilities, manifests);
  json table{{"capabilities", capability_names},
             {"allowed", resolved.allowed},
             {"denied", resolved.denied},
             {"global_scopes", resolved.global_scopes}};

  auto assets = load_assets(a.one("loader"), default_origin, dev_origin);

  Emitter e;
  e.raw() << HEADER;
  std::string catalogue_expr = e.text("catalogue_text", catalogue_json(manifests).dump());
  std::string table_expr = e.text("resolved_text", table.dump());

  std::vector<std::string> entry_lines, hash_lines;
  std::string register_expr = "std::string_view()";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::string span = e.bytes("asset_" + std::to_string(i), assets[i].stored);
    entry_lines.push_back("    {" + Emitter::quote(assets[i].key) + ", " + span + "},");
    if (assets[i].key.ends_with(".js"))
      hash_lines.push_back("    {ScriptHash::Kind::Script, " + Emitter::quote(sha256_source(assets[i].plain)) + "},");
    if (assets[i].key == "/register.js") register_expr = e.text("register_plain", to_text(assets[i].plain));
  }
  if (register_expr == "std::string_view()") throw GenError("missing register.js in " + a.one("loader"));

  auto required = [&](const std::string& key) {
    fs::path p = a.one(key);
    if (!fs::exists(p)) throw GenError("missing " + p.string());
    return read_file(p);
  };
  std::string window_icon = e.bytes("window_icon", required("window-icon"));
  std::string tray_normal = e.bytes("tray_normal", required("tray-normal"));
  std::string tray_attention = e.bytes("tray_attention", required("tray-attention"));

  std::vector<std::string> script_exprs;
  auto scripts = a.many("global-script");
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (!fs::exists(scripts[i])) throw GenError("missing " + scripts[i]);
    script_exprs.push_back(e.text("global_script_" + std::to_string(i), to_text(read_file(scripts[i]))));
  }

  auto& o = e.raw();
  o << "const AssetEntry entries[] = {\n";
  for (auto& l : entry_lines) o << l << "\n";
  if (entry_lines.empty()) o << "    {\"\", {}},\n";
  o << "};\n";
  o << "const ScriptHash hashes[] = {\n";
  for (auto& l : hash_lines) o << l << "\n";
  if (hash_lines.empty()) o << "    {ScriptHash::Kind::Script, \"\"},\n";
  o << "};\n";
  o << "const std::string_view scripts[] = {\n";
  for (auto& s : script_exprs) o << "    " << s << ",\n";
  if (script_exprs.empty()) o << "    std::string_view(),\n";
  o << "};\n\n}  // namespace\n\n";
  o << "std::string_view permission_catalogue_json() { return " << catalogue_expr << "; }\n";
  o << "std::string_view resolved_permissions_json() { return " << table_expr << "; }\n";
  o << "std::span<const AssetEntry> asset_entries() { return std::span<const AssetEntry>(entries, "
    << entry_lines.size() << "); }\n";
  o << "std::span<const ScriptHash> asset_global_hashes() { return std::span<const ScriptHash>(hashes, "
    << hash_lines.size() << "); }\n";
  o << "std::string_view register_script() { return " << register_expr << "; }\n";
  o << "std::span<const std::uint8_t> window_icon_png() { return " << window_icon << "; }\n";
  o << "std::span<const std::uint8_t> tray_icon_normal_png() { return " << tray_normal << "; }\n";
  o << "std::span<const std::uint8_t> tray_icon_attention_png() { return " << tray_attention << "; }\n";
  o << "std::span<const std::string_view> global_api_scripts() { return std::span<const std::string_view>(scripts, "
    << script_exprs.size() << "); }\n";
  o << "\n}  // namespace solvane::generated\n";
  write_if_changed(a.out, e.str());
}

void emit_pixels(const Args& a) {
  Pixels px = decode_largest_ico_image(a.one("ico"));
  Emitter e;
  e.raw() << HEADER;
  std::string span = e.bytes("pixels", px.rgba);
  e.raw() << "\n}  // namespace\n\n"
          << "std::span<const std::uint8_t> default_window_icon_rgba() { return " << span << "; }\n"
          << "std::uint32_t default_window_icon_width() { return " << px.width << "; }\n"
          << "std::uint32_t default_window_icon_height() { return " << px.height << "; }\n"
          << "\n}  // namespace solvane::generated\n";
  write_if_changed(a.out, e.str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args a = parse_args(argc, argv);
    if (a.mode == "tables")
      emit_tables(a);
    else if (a.mode == "pixels")
      emit_pixels(a);
    else if (a.mode == "png256")
      write_if_changed(a.out, to_text(largest_ico_png(a.one("ico"))));
    else
      throw GenError("unknown mode " + a.mode);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "context generator: " << e.what() << "\n";
    return 1;
  }
}
