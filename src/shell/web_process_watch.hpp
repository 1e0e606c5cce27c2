#pragma once
// Decides what a window does when its web process ends under it (the
// kernel's OOM killer, a graphics driver fault): load its page again at once,
// so the window does not sit on a dead frame; and when the process keeps
// dying, load it again only after a wait that grows while the deaths go on,
// so that each reload does not at once feed the next death, yet the window
// never stays dead for good. Free of the web engine, with the clock passed
// in, so that it can be tested without waiting.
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

// A web process that dies this many times within this span is loaded again
// only after a wait: the first one, then twice the one before for every
// process that dies again within the span after it was started, up to the
// longest.
inline constexpr std::size_t WEB_PROCESS_DEATH_LIMIT = 3;
inline constexpr std::chrono::seconds WEB_PROCESS_DEATH_SPAN{60};
inline constexpr std::chrono::seconds WEB_PROCESS_FIRST_WAIT{30};
inline constexpr std::chrono::seconds WEB_PROCESS_LONGEST_WAIT{600};

// The span and the waits a window takes for its web process (the defaults
// are the program's). Whole seconds: the waits run on the event loop's
// timers of seconds.
struct WebProcessPacing {
  std::chrono::seconds span = WEB_PROCESS_DEATH_SPAN;
  std::chrono::seconds first_wait = WEB_PROCESS_FIRST_WAIT;
  std::chrono::seconds longest_wait = WEB_PROCESS_LONGEST_WAIT;
};

class WebProcessWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Duration = std::chrono::steady_clock::duration;

  struct Verdict {
    // Whether to load the window's page again, and after how long (zero: at
    // once).
    bool reload = false;
    Duration wait{};
    // The diagnostic line to write under the window's tag; empty for none.
    std::string line;
  };

  WebProcessWatch(std::string label, Clock now, std::size_t limit = WEB_PROCESS_DEATH_LIMIT,
                  Duration span = WEB_PROCESS_DEATH_SPAN, Duration first_wait = WEB_PROCESS_FIRST_WAIT,
                  Duration longest_wait = WEB_PROCESS_LONGEST_WAIT);

  // Takes one end of the window's web process. A death is counted with the
  // ones before it that lie within the span (its bounds included); the one
  // that reaches the limit gets the first wait. From then on every death of
  // a process that was started less than the span before (see started())
  // doubles the wait, up to the longest; a process that lived longer than
  // the span ends the waiting, and its death is counted afresh. An end asked
  // for by the program is not counted and gets neither a reload nor a line.
  // Not thread-safe: the window's thread only.
  Verdict ended(WebProcessEnd why);

  // Says that a new web process was started for the window other than by a
  // verdict to reload at once: when a wait ran out, or when the page was
  // loaded before it did. Its lifetime is counted from here.
  void started();

 private:
  std::string label_;
  Clock now_;
  std::size_t limit_;
  Duration span_;
  Duration first_wait_;
  Duration longest_wait_;
  // The times of the latest deaths within the span, oldest first; never more
  // than the limit.
  std::deque<std::chrono::steady_clock::time_point> deaths_;
  // The wait given for the latest death; zero while not waiting between
  // deaths.
  Duration wait_{};
  // When the latest web process was started, as far as this watch was told.
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace solvane::shell
