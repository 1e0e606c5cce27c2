#pragma once
// Diagnostic lines: "[tag] text" written whole to standard error, safe from
// any thread. No time stamp, no level. Never pass a secret. Line breaks in
// the text are written as the two characters "\n" or "\r".
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace solvane {

void log_line(std::string_view tag, std::string_view text);

template <class... Args>
void logf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  log_line(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Where whole lines go (without the newline). Tests install a sink to read
// them; an empty sink restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace solvane
