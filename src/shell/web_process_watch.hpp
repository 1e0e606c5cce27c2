#pragma once
// Decides what a window does when its web process ends under it (the
// kernel's OOM killer, a graphics driver fault): load its page again, so the
// window does not sit on a dead frame, unless the process keeps dying, when
// each reload would only feed the next death. Free of the web engine, with
// the clock passed in, so that it can be tested without waiting.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace solvane::shell {

// Why a window's web process ended, as the web view reports it.
enum class WebProcessEnd {
  crashed,
  exceeded_memory_limit,
  ended_by_program,  // asked for by the program itself: not a fault
};

// A web process that dies this many times within this span is not reloaded.
inline constexpr std::size_t WEB_PROCESS_DEATH_LIMIT = 3;
inline constexpr std::chrono::seconds WEB_PROCESS_DEATH_SPAN{60};

class WebProcessWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Verdict {
    bool reload = false;
    // The diagnostic line to write under the window's tag; empty for none.
    std::string line;
  };

  WebProcessWatch(std::string label, Clock now, std::size_t limit = WEB_PROCESS_DEATH_LIMIT,
                  std::chrono::steady_clock::duration span = WEB_PROCESS_DEATH_SPAN);

  // Takes one end of the window's web process. A death is counted with the
  // ones before it that lie within the span (its bounds included); the one
  // that reaches the limit is not reloaded, nor is any later one while the
  // limit is still reached. An end asked for by the program is not counted
  // and gets neither a reload nor a line. Not thread-safe: the window's
  // thread only.
  Verdict ended(WebProcessEnd why);

 private:
  std::string label_;
  Clock now_;
  std::size_t limit_;
  std::chrono::steady_clock::duration span_;
  // The times of the latest deaths within the span, oldest first; never more
  // than the limit.
  std::deque<std::chrono::steady_clock::time_point> deaths_;
};

}  // namespace solvane::shell
