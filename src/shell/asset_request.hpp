#pragma once
// How a request of the local asset scheme finds its entry in the asset table.
// Kept free of any platform type so that the lookup order can be tested
// without a webview.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::shell {

// The plain bytes stored under an exact key ("/index.html"), or nothing.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)>;

struct AssetResponse {
  std::string key;  // the key that was served
  std::vector<std::uint8_t> body;
  std::string mime_type;
};

// Serves the path of a local asset URL (as it appears in the URL: percent-
// encoded, without query or fragment). Lookup order: one trailing "/" is
// removed; the path is percent-decoded (invalid UTF-8 replaced); an empty
// path becomes "index.html", otherwise one leading "/" is removed; then the
// key of the path, of the path + ".html", of the path + "/index.html", and
// finally "/index.html". Nothing when every lookup is absent.
std::optional<AssetResponse> resolve_asset_request(std::string_view url_path, const AssetLookup& lookup);

// The key of a decoded path: "/" followed by its non-empty segments joined by
// "/" ("a//b/" and "/a/b" both give "/a/b").
std::string asset_key_for(std::string_view path);

// The MIME type served for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

// Percent-decodes `text` ("%" and two hex digits; a lone "%" stays) and
// replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string percent_decode_to_utf8(std::string_view text);

// The local asset URL of an application-relative path: leading "/" removed,
// LOCAL_ASSET_PREFIX put before it; query and fragment stay as written.
std::string local_asset_url(std::string_view app_path);

}  // namespace solvane::shell
