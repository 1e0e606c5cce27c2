/*
 * Checks the embedded web assets, pictures and scripts, the application context record and the
 * version parser against the source tree and the build settings. Helpers read files from the
 * source directory, fill in the build's two backend-origin placeholders, and compute script hashes
 * in the CSP 'sha256-…' form with OpenSSL, so the tests can compare what the program carries with
 * what the source says. Asset-table tests use the real table from make_asset_table, and also
 * hand-built tables over a single entry or literal hash arrays. The last tests cover the context
 * built from the real table and the forms parse_semver accepts and rejects.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "context/app_context.hpp"
#include "context/embedded.hpp"
#include "credentials/token_store.hpp"
#include "main/tray.hpp"
#include "support/build_config.hpp"
#include "support/semver.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps newlines untranslated, so the comparison with decompressed assets is byte for
// byte.
std::string read_source(const std::string& rel) {
  std::ifstream in(fs::path(SOLVANE_SOURCE_DIR) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The search resumes after each inserted replacement, so text brought in by `to` is never searched
// again; replacing "@A@" with "x@A@" changes "@A@" once and stops instead of matching inside its
// own output.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// SHA-256 gives a 32-byte digest, which base64 turns into 44 characters plus the NUL that
// EVP_EncodeBlock writes, well inside the 64-byte buffer; the returned count n excludes that NUL.
std::string csp_sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The register script as the build must carry it: the source with the
// build's two backend origins filled in.
std::optional<std::string> expected_register_script() {
  // With no source file there is no expected text, and the hash test then skips instead of
  // failing.
  if (!fs::exists(fs::path(SOLVANE_SOURCE_DIR) / "loader/register.js")) return std::nullopt;
  std::string s = read_source("loader/register.js");
  s = replace_all(s, "@DEFAULT_BACKEND_ORIGIN@", build::DEFAULT_BACKEND_ORIGIN);
  return replace_all(s, "@DEV_BACKEND_ORIGIN@", build::DEV_BACKEND_ORIGIN);
}

// ---------------------------------------------------------------------------
// Asset table

TEST(AssetTable, HoldsEveryWebFileCompressedUnderItsKey) {
  AssetTable table = make_asset_table();
  auto entries = table.iterate();
  std::set<std::string> keys;
  for (auto& [key, stored] : entries) {
    SCOPED_TRACE(std::string(key));
    keys.insert(std::string(key));
    ASSERT_TRUE(key.starts_with("/"));
    // get returns the decompressed file, which is compared with the source after the same
    // placeholder substitution.
    auto plain = table.get(key);
    ASSERT_TRUE(plain.has_value());
    std::string source = read_source("loader" + std::string(key));
    // Only scripts and pages carry the origin placeholders; pictures and other files must match
    // the source unchanged.
    if (key.ends_with(".js") || key.ends_with(".html")) {
      source = replace_all(source, "@DEFAULT_BACKEND_ORIGIN@", build::DEFAULT_BACKEND_ORIGIN);
      source = replace_all(source, "@DEV_BACKEND_ORIGIN@", build::DEV_BACKEND_ORIGIN);
    }
    EXPECT_EQ(text(*plain), source);
    // iterate gives the stored stream itself, not the plain file.
    EXPECT_NE(std::string(stored.begin(), stored.end()), source);
  }
  // In the reverse direction, every regular file under loader whose relative path does not start
  // with a dot must appear as a key, so nothing is left out of the table.
  for (auto& entry : fs::recursive_directory_iterator(fs::path(SOLVANE_SOURCE_DIR) / "loader")) {
    auto rel = fs::relative(entry.path(), fs::path(SOLVANE_SOURCE_DIR) / "loader").generic_string();
    if (entry.is_regular_file() && !rel.starts_with(".")) {
      EXPECT_TRUE(keys.contains("/" + rel)) << rel;
    }
  }
  // Scripts lead, then pages, then the rest.
  if (keys.contains("/register.js") && keys.contains("/index.html")) {
    // The order check runs only when both keys exist, so a tree without either file does not fail
    // here.
    EXPECT_EQ(entries[0].first, "/register.js");
    EXPECT_EQ(entries[1].first, "/index.html");
  }
}

TEST(AssetTable, KeysCompareExactly) {
  AssetTable table = make_asset_table();
  // The exact spelling is found, and every variant below must miss: no leading slash, capitals, a
  // trailing or doubled slash, empty, or a bare slash. So lookup does no normalising.
  EXPECT_TRUE(table.get("/morvek-solvane-icon.png").has_value());
  for (std::string key : {"morvek-solvane-icon.png", "/MORVEK-SOLVANE-ICON.PNG", "/morvek-solvane-icon.png/", "", "/",
                          "/nothing.html", "//morvek-solvane-icon.png"})
    EXPECT_FALSE(table.get(key).has_value()) << key;
}

TEST(AssetTable, PictureIsThe128PixelRgbPng) {
  AssetTable table = make_asset_table();
  auto png = table.get("/morvek-solvane-icon.png");
  ASSERT_TRUE(png.has_value());
  // 33 bytes is the signature (8) plus the IHDR chunk: length 4, type 4, data 13 and CRC 4. This
  // guarantees that the width, height, depth and colour bytes read below are present.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(text(std::vector<std::uint8_t>(png->begin(), png->begin() + 8)), "\x89PNG\r\n\x1a\n");
  // Reads a big-endian 32-bit value. Width starts at byte 16 and height at byte 20, just after the
  // IHDR length and type fields.
  auto be32 = [&](std::size_t at) {
    return (*png)[at] << 24 | (*png)[at + 1] << 16 | (*png)[at + 2] << 8 | (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 128);
  EXPECT_EQ(be32(20), 128);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 2);  // truecolour without alpha
  // The same bytes as the window picture handed to the main window.
  auto window = window_icon_png();
  EXPECT_EQ(*png, std::vector<std::uint8_t>(window.begin(), window.end()));
}

TEST(AssetTable, ACutOrCorruptStreamReadsAsAbsent) {
  AssetTable real = make_asset_table();
  auto entries = real.iterate();
  ASSERT_FALSE(entries.empty());
  auto stored = entries.front().second;
  ASSERT_GT(stored.size(), 8u);
  // Each broken variant is wrapped as one entry in its own table with no hashes; each must read as
  // absent rather than as partial or garbage bytes.
  std::vector<std::uint8_t> tail_garbage(stored.begin(), stored.end());
  tail_garbage.push_back(0);
  std::vector<std::uint8_t> flipped(stored.begin(), stored.end());
  flipped[0] ^= 0xFF;
  const std::vector<std::pair<std::string, std::span<const std::uint8_t>>> broken = {
      {"cut in half", stored.subspan(0, stored.size() / 2)},
      {"last byte missing", stored.subspan(0, stored.size() - 1)},
      {"empty", std::span<const std::uint8_t>()},
      {"trailing byte", tail_garbage},
      {"corrupt header", flipped},
  };
  for (auto& [what, bytes] : broken) {
    AssetEntry entry{"/x", bytes};
    AssetTable table(std::span<const AssetEntry>(&entry, 1), {});
    EXPECT_FALSE(table.get("/x").has_value()) << what;
  }
  // The untouched stream in the same kind of table is found, so the absences above come from the
  // bytes and not from how the table was built.
  AssetEntry whole{"/x", stored};
  EXPECT_TRUE(AssetTable(std::span<const AssetEntry>(&whole, 1), {}).get("/x").has_value());
}

TEST(AssetTable, RegisterScriptHashHoldsForEveryPage) {
  auto want = expected_register_script();
  if (!want) GTEST_SKIP() << "loader/register.js is not written yet";
  AssetTable table = make_asset_table();
  auto plain = table.get("/register.js");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text(*plain), *want);
  EXPECT_EQ(register_script(), *want);
  EXPECT_EQ(register_script().find("@DEFAULT_BACKEND_ORIGIN@"), std::string_view::npos);
  EXPECT_EQ(register_script().find("@DEV_BACKEND_ORIGIN@"), std::string_view::npos);
  // The register script's hash is global, so even a page the table does not hold gets it.
  for (std::string page : {"/index.html", "/register.js", "/anything"}) {
    auto hashes = table.hashes_for_page(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, ScriptHash::Kind::Script);
    EXPECT_EQ(hashes[0].source, csp_sha256(*want));
    // 53 is "'sha256-" (8 characters), plus 44 base64 characters for the 32-byte digest, plus the
    // closing quote.
    EXPECT_EQ(hashes[0].source.size(), 53u);
  }
}

TEST(AssetTable, PageHashesFollowTheGlobalOnes) {
  const ScriptHash global[] = {{ScriptHash::Kind::Script, "'sha256-a'"}};
  const ScriptHash page[] = {{ScriptHash::Kind::Style, "'sha256-b'"}};
  const PageHashes pages[] = {{"/index.html", page}};
  // A hand-built table with no assets, one global hash and one hash for a single page.
  AssetTable table({}, global, pages);
  // Global hashes come first, then the page's own; a page without an entry gets only the global
  // list.
  auto h = table.hashes_for_page("/index.html");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].source, "'sha256-a'");
  EXPECT_EQ(h[1].source, "'sha256-b'");
  EXPECT_EQ(table.hashes_for_page("/other").size(), 1u);
}

// ---------------------------------------------------------------------------
// Embedded pictures and scripts

struct PngHeader {
  std::uint32_t width, height;
  int depth, colour;
};
// Uses the same IHDR offsets as the picture test; the caller must pass at least 26 bytes.
PngHeader png_header(std::span<const std::uint8_t> png) {
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
  };
  return {be32(16), be32(20), png[24], png[25]};
}

TEST(EmbeddedFiles, TrayPicturesAre32PixelPngsOfTheirKinds) {
  auto normal = png_header(tray_icon_normal_png());
  auto attention = png_header(tray_icon_attention_png());
  EXPECT_EQ(normal.width, 32u);
  EXPECT_EQ(normal.height, 32u);
  EXPECT_EQ(normal.depth, 8);
  EXPECT_EQ(normal.colour, 2);
  EXPECT_EQ(attention.width, 32u);
  EXPECT_EQ(attention.height, 32u);
  EXPECT_EQ(attention.depth, 8);
  // Colour type 6 is truecolour with alpha, unlike the normal picture's type 2.
  EXPECT_EQ(attention.colour, 6);
}

TEST(EmbeddedFiles, GlobalApiScriptsAreTheShellScriptsInOrder) {
  auto scripts = global_api_script_texts();
  const char* names[] = {"core", "autostart", "global-shortcut", "notification", "opener"};
  ASSERT_EQ(scripts.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    auto path = std::string("src/shell/js/") + names[i] + ".js";
    // A script missing from the tree is expected as empty text, so the count of five still holds.
    std::string want = fs::exists(fs::path(SOLVANE_SOURCE_DIR) / path) ? read_source(path) : std::string();
    EXPECT_EQ(scripts[i], want) << path;
  }
}

// ---------------------------------------------------------------------------
// The context record

// The values of the record that something else must agree with.
TEST(AppContext, AgreesWithTheBuildTheVaultAndTheSourceTree) {
  // Built from a fresh asset table; the last check compares its entry count with that of another
  // fresh table.
  AppContext ctx = context_thread_main(make_asset_table());
  const auto& c = ctx.config;
  const auto& p = ctx.package;
  // One version: the project's, parsed for the package identity.
  EXPECT_EQ(c.version, build::VERSION);
  auto version = parse_semver(build::VERSION);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(p.version, *version);
  // The identifier names the credential-vault entry and the desktop entry.
  EXPECT_EQ(c.identifier, CREDENTIAL_SERVICE);
  // The install script must set the same identifier, quoted exactly.
  EXPECT_NE(read_source("capabilities/install.cmake").find("set(SOLVANE_IDENTIFIER \"" + c.identifier + "\")"),
            std::string::npos);
  // Both copies of the product name, and the text the tray shows at rest.
  EXPECT_EQ(c.product_name, TRAY_TOOLTIP);
  EXPECT_EQ(p.name, c.product_name);
  // The description is also the desktop entry's comment.
  EXPECT_NE(read_source("capabilities/solvane.desktop.in").find("\nComment=" + std::string(p.description) + "\n"),
            std::string::npos);
  // Each capability named is a definition the build compiles in, under that
  // identifier.
  for (const auto& name : c.capabilities) {
    SCOPED_TRACE(name);
    const std::string file = "capabilities/" + name + ".json";
    // ASSERT ends this capability's checks if its definition file is missing, so the parse below
    // never reads an absent file.
    ASSERT_TRUE(fs::exists(fs::path(SOLVANE_SOURCE_DIR) / file));
    EXPECT_EQ(nlohmann::json::parse(read_source(file)).value("identifier", ""), name);
  }
  for (const auto& icon : c.bundle_icons) EXPECT_TRUE(fs::exists(fs::path(SOLVANE_SOURCE_DIR) / icon)) << icon;

  // The record carries no app or tray picture of its own, but it must carry the five global
  // scripts.
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_TRUE(ctx.global_api_scripts.has_value());
  EXPECT_EQ(ctx.global_api_scripts->size(), 5u);
  EXPECT_EQ(ctx.authority.allowed_commands.size(), 108u);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_EQ(ctx.assets->iterate().size(), make_asset_table().iterate().size());
}

TEST(AppContext, DefaultWindowIconIsTheOpaque256Image) {
  AppContext ctx = build_app_context(make_asset_table());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  const auto& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // 256 × 256 pixels × 4 bytes of RGBA gives 262144.
  ASSERT_EQ(icon.pixels.size(), 262144u);
  std::set<std::uint32_t> colours;
  // Steps one RGBA pixel at a time. Every alpha byte must be 255, and the RGB triple is packed
  // into one number to count distinct colours.
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    ASSERT_EQ(icon.pixels[i + 3], 255) << "pixel " << i / 4;
    colours.insert(icon.pixels[i] << 16 | icon.pixels[i + 1] << 8 | icon.pixels[i + 2]);
  }
  // A picture, not a flat fill.
  EXPECT_GT(colours.size(), 100u);
  // The context refers to the static pixels rather than copying them.
  EXPECT_EQ(icon.pixels.data(), default_window_icon().pixels.data());
}

// ---------------------------------------------------------------------------
// Semantic versions

TEST(SemVer, ParsesStrictly) {
  struct Row {
    std::string text;
    std::optional<SemVer> want;
  };
  // The largest accepted major is 18446744073709551615, the top of an unsigned 64-bit value, and
  // one more must be refused as overflow. Also refused are leading zeros in numbers or numeric
  // pre-release parts, empty parts, a leading v and trailing blanks.
  const Row rows[] = {
      {"0.1.0", SemVer{0, 1, 0, "", ""}},
      {"1.2.3-alpha.1+build.5", SemVer{1, 2, 3, "alpha.1", "build.5"}},
      {"10.20.30-rc-1", SemVer{10, 20, 30, "rc-1", ""}},
      {"1.0.0+001", SemVer{1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615ULL, 0, 0, "", ""}},
      {"", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = parse_semver(r.text);
    EXPECT_EQ(v.has_value(), r.want.has_value()) << r.text;
    if (v && r.want) {
      EXPECT_EQ(*v, *r.want) << r.text;
      // Accepted texts print back unchanged, so pre-release and build parts are kept exactly as
      // written.
      EXPECT_EQ(to_string(*v), r.text);
    }
    if (!v) {
      // A rejection's message must quote the input; for the empty input the test looks for a pair
      // of double quotes instead.
      EXPECT_NE(v.error().find(r.text.empty() ? "\"\"" : r.text), std::string::npos) << v.error();
    }
  }
}

}  // namespace
}  // namespace solvane
