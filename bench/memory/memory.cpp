// Resident memory of the program and its WebKit processes after 5 idle
// seconds, against a minimal GTK + WebKitGTK window showing the same page.
#include "../common/child.hpp"

using namespace solvane::bench;

int main(int argc, char** argv) {
  // Child side: five seconds after the local page loads, it reports the resident KiB of itself and
  // all its descendants, which include the WebKit processes, then exits.
  if (child_main(argc, argv, [] {
        g_timeout_add_seconds(
            5,
            [](gpointer) -> gboolean {
              report(std::to_string(tree_rss_kib(getpid())));
              std::_Exit(0);
            },
            nullptr);
      })) {
    return 0;
  }
  ensure_session(argc, argv);

  const std::string self = self_path();
  constexpr int rounds = 3;
  std::map<std::string, std::vector<double>> kib;
  // One child runs at a time, alternating program and baseline in each round; with three rounds,
  // the median is the middle reading.
  for (int round = 0; round < rounds; ++round) {
    for (const char* which : {"shell", "baseline"}) {
      Child child = spawn_child(self.c_str(), which);
      auto line = read_result(child);
      reap(child);
      if (!line) {
        std::fprintf(stderr, "memory: the %s child ended without a measurement\n", which);
        return 1;
      }
      // atof turns a line it cannot parse into 0, which is then kept as a reading.
      kib[which].push_back(std::atof(line->c_str()));
    }
  }
  const double shell = median(kib["shell"]);
  const double baseline = median(kib["baseline"]);
  std::printf("program: median %.0f KiB resident with its WebKit processes\n", shell);
  std::printf("minimal window: median %.0f KiB resident with its WebKit processes\n", baseline);
  // A ratio above 1 means the program holds more resident memory than the minimal window.
  std::printf("memory: %.2fx the minimal GTK+WebKitGTK window's resident memory after 5 idle seconds\n",
              shell / baseline);
  return 0;
}
