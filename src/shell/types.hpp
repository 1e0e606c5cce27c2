#pragma once
// Small value types shared by every shell interface.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace solvane::shell {

// Every failure of a shell facility is a plain display text.
template <class T>
using Expected = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A decoded picture: four bytes per pixel (red, green, blue, alpha, not
// premultiplied), rows top to bottom without padding.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace solvane::shell
