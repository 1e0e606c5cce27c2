#include "shell/facilities.hpp"

namespace solvane::shell {

std::uint32_t shortcut_id(std::uint32_t modifiers, std::string_view key) {
  // FNV-1a over the key, mixed with the modifier bits: stable across runs.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= modifiers * 0x9E3779B9u;
  return h;
}

}  // namespace solvane::shell
