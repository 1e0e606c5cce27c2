#include "shell/web_process_watch.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/duration.hpp"

namespace solvane::shell {

WebProcessWatch::WebProcessWatch(std::string label, Clock now, std::size_t limit,
                                 std::chrono::steady_clock::duration span)
    : label_(std::move(label)), now_(std::move(now)), limit_(limit), span_(span) {}

WebProcessWatch::Verdict WebProcessWatch::ended(WebProcessEnd why) {
  if (why == WebProcessEnd::ended_by_program) return {};

  const auto now = now_();
  while (!deaths_.empty() && now - deaths_.front() > span_) deaths_.pop_front();
  deaths_.push_back(now);
  if (deaths_.size() > limit_) deaths_.pop_front();

  if (deaths_.size() >= limit_) {
    return {false, fmt::format("web process of window {} ended {} times within {}; no longer reloading", label_, limit_,
                               format_duration(span_))};
  }
  const char* what = why == WebProcessEnd::crashed ? "crashed" : "exceeded its memory limit";
  return {true, fmt::format("web process of window {} {}; reloading", label_, what)};
}

}  // namespace solvane::shell
