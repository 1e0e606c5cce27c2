#pragma once
// The embedded web files, Brotli-compressed, with the register script's
// content-security hash.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane {

struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;  // e.g. 'sha256-...'
};

struct AssetEntry {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> stored;  // the Brotli stream
};

// The hashes that hold for one page only.
struct PageHashes {
  std::string_view key;
  std::span<const ScriptHash> hashes;
};

// A small record over static data: copying it copies no file.
class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const ScriptHash> global_hashes,
             std::span<const PageHashes> page_hashes = {})
      : entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // A start-up hook of the shell; nothing to do for this table.
  void setup() const {}
  // The plain bytes of the entry with exactly this key; absent when there is
  // none or its stream does not decompress whole. Decompresses on every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // (key, stored bytes) in the table's order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate() const;
  // Every global hash, then the page's own.
  std::vector<ScriptHash> hashes_for_page(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const ScriptHash> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

}  // namespace solvane
