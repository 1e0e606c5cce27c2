#pragma once
// Reads the head of one HTTP request as its bytes arrive, for the loopback
// listener. It judges nothing: whatever method, target and version a client
// sends, the target is handed on as sent and the sign-in decides. Only the
// request line is kept; the header lines are counted and skipped, so a
// client's cookies cost nothing however many it sends, up to the cap.
// Free of sockets so that it can be tested on bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace solvane::shell {

// Browsers send every cookie of 127.0.0.1 to any of its ports, a few tens of
// KiB at most; a head longer than this is not a browser's.
inline constexpr std::size_t REQUEST_HEAD_CAP = 64 * 1024;

class RequestHeadReader {
 public:
  enum class Progress {
    incomplete,
    complete,         // the empty line that ends the head has arrived
    line_too_long,    // the cap was reached inside the request line
    fields_too_long,  // the cap was reached inside the header lines
  };

  RequestHeadReader() = default;
  explicit RequestHeadReader(std::size_t cap) : cap_(cap) {}

  // Takes the next bytes of the connection. Once the result is no longer
  // `incomplete` it stays as it is and further bytes are ignored (a body, or
  // the rest of a head over the cap).
  Progress feed(std::string_view bytes);
  Progress progress() const { return progress_; }

  // The bytes of the request line before its first blank.
  std::string_view method() const;
  // The bytes after the method up to the next blank or the end of the line:
  // empty when the line has no blank. For a head over the cap, as far as the
  // line came.
  std::string_view target() const;

  // Bytes held for the request line read so far: never more than the cap.
  std::size_t held() const { return line_.capacity(); }

 private:
  enum class Where { before_line, in_line, line_start, after_cr, in_field };

  void reserve_line(std::size_t size);

  std::size_t cap_ = REQUEST_HEAD_CAP;
  std::size_t seen_ = 0;
  Where where_ = Where::before_line;
  Progress progress_ = Progress::incomplete;
  std::string line_;
};

}  // namespace solvane::shell
