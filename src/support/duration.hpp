#pragma once
// Durations as the diagnostic lines write them: seconds followed by "s" for
// one second and more ("30s", "2999.5s"), below that "ms", "µs" or "ns" by the
// same rule; up to nine decimal places, trailing zeros dropped.
#include <chrono>
#include <string>

namespace solvane {

// Zero prints as "0s" (a whole number of seconds). A negative duration prints
// as "-" followed by the form of its magnitude.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace solvane
