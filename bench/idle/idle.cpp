// CPU time and context switches over 60 idle seconds, signed out (the
// poller idling every 5 s), against a minimal GTK + WebKitGTK window showing
// the same page. Both run at the same time, so they share the machine's load.
#include "../common/child.hpp"

using namespace solvane::bench;

namespace {
// Seconds between the page's load-finished and the first sample, so that only the time after them
// is measured.
constexpr int SETTLE_SECONDS = 3;
constexpr int IDLE_SECONDS = 60;
// A global, because the GLib timers below are capture-less lambdas passed with a null user pointer
// and so cannot carry the sample themselves.
CpuSample before;
}  // namespace

int main(int argc, char** argv) {
  // Child side: once the local page loads, one timer waits SETTLE_SECONDS and samples every thread
  // of the process tree, then a second timer waits IDLE_SECONDS, samples again and reports "cpu_ns
  // switches" as one line.
  if (child_main(argc, argv, [] {
        g_timeout_add_seconds(
            SETTLE_SECONDS,
            [](gpointer) -> gboolean {
              before = tree_cpu(getpid());
              g_timeout_add_seconds(
                  IDLE_SECONDS,
                  [](gpointer) -> gboolean {
                    const ThreadUse used = used_between(before, tree_cpu(getpid()));
                    report(std::to_string(used.cpu_ns) + " " + std::to_string(used.context_switches));
                    std::_Exit(0);
                  },
                  nullptr);
              // The settle timer fires once; the idle timer needs no return value because _Exit
              // ends the child inside it.
              return G_SOURCE_REMOVE;
            },
            nullptr);
      })) {
    return 0;
  }
  ensure_session(argc, argv);

  const std::string self = self_path();
  Child shell = spawn_child(self.c_str(), "shell");
  Child baseline = spawn_child(self.c_str(), "baseline");
  auto shell_line = read_result(shell);
  auto baseline_line = read_result(baseline);
  reap(shell);
  reap(baseline);
  if (!shell_line || !baseline_line) {
    std::fprintf(stderr, "idle: a child ended without a measurement\n");
    return 1;
  }
  double shell_ns = 0, shell_cs = 0, base_ns = 0, base_cs = 0;
  std::sscanf(shell_line->c_str(), "%lf %lf", &shell_ns, &shell_cs);
  std::sscanf(baseline_line->c_str(), "%lf %lf", &base_ns, &base_cs);
  // Clamping the baseline to 1 avoids dividing by zero; for example 120 ms against 80 ms gives
  // 1.50.
  const double cpu = shell_ns / std::max(base_ns, 1.0);
  const double switches = shell_cs / std::max(base_cs, 1.0);
  std::printf("program: %.1f ms CPU, %.0f context switches in %d idle seconds\n", shell_ns / 1e6, shell_cs,
              IDLE_SECONDS);
  std::printf("minimal window: %.1f ms CPU, %.0f context switches in %d idle seconds\n", base_ns / 1e6, base_cs,
              IDLE_SECONDS);
  // The headline is the larger ratio: CPU 1.50x and switches 2.00x print 2.00x.
  std::printf(
      "idle: %.2fx the minimal GTK+WebKitGTK window's CPU time and context switches over %d idle seconds, "
      "whichever is higher (CPU %.2fx, context switches %.2fx)\n",
      std::max(cpu, switches), IDLE_SECONDS, cpu, switches);
  return 0;
}
