#pragma once
// Diagnostic lines: "[tag] text" written whole to standard error, safe from
// any thread. No time stamp, no level. Never pass a secret. Line breaks in
// the text are written as the two characters "\n" or "\r".
#include <fmt/format.h>

#include <cstddef>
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

// A value from outside the program (an environment variable, a request from
// another process) as a line may show it: every byte outside printable ASCII
// as "%XX", so that no control sequence reaches the terminal, cut to `max`
// bytes (never inside an escape) with " (cut)" when cut, so that it cannot
// fill the log. Any thread.
inline constexpr std::size_t LOGGED_VALUE_MAX = 200;
std::string loggable_text(std::string_view text, std::size_t max = LOGGED_VALUE_MAX);

// Where whole lines go (without the newline). Tests install a sink to read
// them; an empty sink restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace solvane
