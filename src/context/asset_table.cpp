/*
 * Serves the embedded web files. get finds the first entry with an exactly equal key and
 * decompresses its Brotli stream into a new vector, iterate lists every entry still compressed,
 * and hashes_for_page joins the global content-security hashes with those that a page has of its
 * own. Each lookup is a linear scan.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace solvane {
namespace {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // Creating the decoder can fail, and that failure reads the same as an entry that does not
  // decompress.
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  // Output drains through a 16 KiB stack buffer: a 40000-byte file takes three passes of 16384,
  // 16384 and 7232 bytes.
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Whatever the decoder wrote is appended before the result is tested, so the output of the
    // final pass is kept.
    out.insert(out.end(), buf, next_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream cut short asks for more input that will never come.
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return brotli_decompress(e.stored);
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::iterate() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.key, e.stored);
  return out;
}

std::vector<ScriptHash> AssetTable::hashes_for_page(std::string_view key) const {
  std::vector<ScriptHash> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& page : page_hashes_)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

}  // namespace solvane
