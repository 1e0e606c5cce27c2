/*
 * Turns each end of a window's web process into a verdict: reload at once while deaths within the
 * span stay under the limit, then reload after a wait that doubles with each quick death and
 * resets once a process outlives the span.
 */
#include "shell/web_process_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/duration.hpp"

namespace solvane::shell {

WebProcessWatch::WebProcessWatch(std::string label, Clock now, std::size_t limit, Duration span, Duration first_wait,
                                 Duration longest_wait)
    : label_(std::move(label)),
      now_(std::move(now)),
      limit_(limit),
      span_(span),
      first_wait_(first_wait),
      longest_wait_(longest_wait),
      started_(now_()) {}

void WebProcessWatch::started() { started_ = now_(); }

WebProcessWatch::Verdict WebProcessWatch::ended(WebProcessEnd why) {
  // Returns the default Verdict: no reload, zero wait, no line.
  if (why == WebProcessEnd::ended_by_program) return {};

  const auto now = now_();
  const char* what = why == WebProcessEnd::crashed ? "crashed" : "exceeded its memory limit";

  // A process that outlived the span after a wait was a healthy one: its
  // death starts the count afresh.
  if (wait_ > Duration::zero() && now - started_ > span_) {
    wait_ = Duration::zero();
    deaths_.clear();
  }
  if (wait_ > Duration::zero()) {
    // With the defaults the waits run 30s, 60s, 120s and so on, capped at 600s; started_ is left
    // alone because the caller reports the restart through started().
    wait_ = std::min(wait_ * 2, longest_wait_);
    return {true, wait_,
            fmt::format("web process of window {} {}; reloading in {}", label_, what, format_duration(wait_))};
  }

  while (!deaths_.empty() && now - deaths_.front() > span_) deaths_.pop_front();
  // A death exactly one span old stays counted, since only strictly older ones were dropped. With
  // limit 3 and span 60s, deaths at 0s, 20s and 60s reach the limit.
  deaths_.push_back(now);
  if (deaths_.size() > limit_) deaths_.pop_front();

  // The death that reaches the limit sets the first wait. Later deaths take the doubling branch
  // above until a long-lived process resets it.
  if (deaths_.size() >= limit_) {
    wait_ = first_wait_;
    return {true, wait_,
            fmt::format("web process of window {} ended {} times within {}; reloading in {}", label_, limit_,
                        format_duration(span_), format_duration(wait_))};
  }
  // A reload at once starts the next process without a call to started(), so its lifetime is
  // counted from this death.
  started_ = now;
  return {true, Duration::zero(), fmt::format("web process of window {} {}; reloading", label_, what)};
}

}  // namespace solvane::shell
