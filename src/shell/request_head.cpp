#include "shell/request_head.hpp"

#include <algorithm>

namespace solvane::shell {

RequestHeadReader::Progress RequestHeadReader::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (progress_ == Progress::incomplete && i < bytes.size()) {
    // Never look past the cap: a head that has not ended within it is over it.
    std::string_view rest = bytes.substr(i, cap_ - seen_);
    switch (where_) {
      case Where::before_line:
        // Empty lines before the request line are skipped, as servers should.
        if (rest.front() == '\r' || rest.front() == '\n') {
          ++i;
          ++seen_;
        } else {
          where_ = Where::in_line;
        }
        break;
      case Where::in_line: {
        auto lf = rest.find('\n');
        auto take = lf == std::string_view::npos ? rest.size() : lf;
        reserve_line(line_.size() + take);
        line_.append(rest.substr(0, take));
        i += take;
        seen_ += take;
        if (lf != std::string_view::npos) {
          ++i;
          ++seen_;
          // Lines may end in CR LF or in a bare LF.
          if (!line_.empty() && line_.back() == '\r') line_.pop_back();
          where_ = Where::line_start;
        }
        break;
      }
      case Where::line_start:
      case Where::after_cr: {
        char c = rest.front();
        ++i;
        ++seen_;
        if (c == '\n')
          progress_ = Progress::complete;
        else if (c == '\r' && where_ == Where::line_start)
          where_ = Where::after_cr;
        else
          where_ = Where::in_field;
        break;
      }
      case Where::in_field: {
        auto lf = rest.find('\n');
        auto take = lf == std::string_view::npos ? rest.size() : lf + 1;
        i += take;
        seen_ += take;
        if (lf != std::string_view::npos) where_ = Where::line_start;
        break;
      }
    }
    if (progress_ == Progress::incomplete && seen_ == cap_)
      progress_ = where_ == Where::before_line || where_ == Where::in_line ? Progress::line_too_long
                                                                           : Progress::fields_too_long;
  }
  return progress_;
}

void RequestHeadReader::reserve_line(std::size_t size) {
  if (size <= line_.capacity()) return;
  // Grows by doubling as usual, but never past the cap: a line near the cap
  // holds the cap, not twice it.
  std::string bigger;
  bigger.reserve(std::min(cap_, std::max(size, 2 * line_.capacity())));
  bigger.append(line_);
  line_.swap(bigger);
}

std::string_view RequestHeadReader::method() const {
  std::string_view line = line_;
  return line.substr(0, line.find(' '));
}

std::string_view RequestHeadReader::target() const {
  std::string_view line = line_;
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  line.remove_prefix(blank + 1);
  return line.substr(0, line.find(' '));
}

}  // namespace solvane::shell
