#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "support/codec.hpp"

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

std::string loggable_text(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 6);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool printable = c >= 0x20 && c <= 0x7E;
    if (out.size() + (printable ? 1 : 3) > max) return out + " (cut)";
    if (printable) {
      out += ch;
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace solvane
