#pragma once
// The reply of the backend's attention endpoint and its strict reader.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace solvane {

struct AttentionResponse {
  // Absent in the body: empty.
  std::map<std::string, std::uint64_t> counts;
  // Absent or null in the body: none.
  std::optional<std::string> attention_version;
};

// What the reader expected when a body holds a value of the wrong kind.
std::string_view describe_attention_response();

// Reads a whole reply body. Accepted: one JSON object (or the array form
// [counts, version] with either missing from the end) with at most one
// "counts" (an object of integers 0..2^64-1; a repeated name keeps the later
// value) and at most one "attention_version" (string or null); other members
// must be well-formed JSON and are ignored, a number of any magnitude
// included; nesting at most 127 levels; only
// space, tab, LF and CR around the value; no byte-order mark. Failure: the
// reason, for the caller to keep to itself.
shell::Expected<AttentionResponse> parse_attention_response(std::string_view body);

}  // namespace solvane
