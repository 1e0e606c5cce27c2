#include "support/duration.hpp"

#include <cstdint>
#include <string>

namespace solvane {

namespace {

// `count` units of 10^-`decimals` of `unit`, printed exactly: integer
// arithmetic, so no binary floating-point rounding ever shows in a line.
std::string fixed(std::uint64_t count, int decimals, const char* unit) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(count / scale);
  if (std::uint64_t frac = count % scale; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Magnitude in unsigned arithmetic so that the most negative value works.
  const std::uint64_t mag = ns < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string text;
  if (mag == 0 || mag >= 1'000'000'000)
    text = fixed(mag, 9, "s");
  else if (mag >= 1'000'000)
    text = fixed(mag, 6, "ms");
  else if (mag >= 1'000)
    text = fixed(mag, 3, "\u00b5s");
  else
    text = fixed(mag, 0, "ns");
  return ns < 0 ? "-" + text : text;
}

}  // namespace solvane
