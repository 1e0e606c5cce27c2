#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace solvane {

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  // A value carried in the text (an error from a library, a reason sent by a
  // page) may hold line breaks; written raw they would split the line and
  // let the value pass for lines of its own.
  for (const char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line += '\n';
  // One write per line under the lock, so lines from several threads never
  // interleave.
  write_all(STDERR_FILENO, line);
}

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace solvane
