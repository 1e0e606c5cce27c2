#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build
// metadata), parsed strictly so that a malformed version text in the build
// is caught at start-up instead of being carried along.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace solvane {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the leading '-'; empty when none
  std::string build;  // without the leading '+'; empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Fails with a description naming the offending text.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& version);

}  // namespace solvane
