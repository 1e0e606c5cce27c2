// Time from process start to the local page's load-finished: the program's
// own start-up against a minimal GTK + WebKitGTK window loading the same page.
#include <fmt/format.h>

#include "../common/child.hpp"

using namespace solvane::bench;

int main(int argc, char** argv) {
  if (child_main(argc, argv, [] {
        report("loaded");
        std::_Exit(0);
      })) {
    return 0;
  }
  ensure_session(argc, argv);

  const std::string self = self_path();
  constexpr int rounds = 7;
  std::map<std::string, std::vector<double>> ms;
  // The first round of each warms the disk cache and is not counted.
  for (int round = -1; round < rounds; ++round) {
    for (const char* which : {"shell", "baseline"}) {
      const auto start = std::chrono::steady_clock::now();
      Child child = spawn_child(self.c_str(), which);
      auto line = read_result(child);
      const auto end = std::chrono::steady_clock::now();
      reap(child);
      if (!line || *line != "loaded") {
        std::fprintf(stderr, "startup: the %s child ended before its page loaded\n", which);
        return 1;
      }
      if (round >= 0) ms[which].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  const double shell = median(ms["shell"]);
  const double baseline = median(ms["baseline"]);
  std::printf("program: median %.1f ms over %d starts\n", shell, rounds);
  std::printf("minimal window: median %.1f ms over %d starts\n", baseline, rounds);
  std::printf("startup: %.2fx the minimal GTK+WebKitGTK window's time from process start to the local page loaded\n",
              shell / baseline);
  return 0;
}
