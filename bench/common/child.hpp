#pragma once
// Shared by the window benchmarks: the two programs that are compared, each
// run as a child process of the benchmark, and a few /proc readers.
//
//   shell     the program's own start-up (run_app_until_exit with the Linux
//             services), signed out, so its window opens on the local page
//   baseline  a minimal GTK window with a WebKitGTK view that loads the same
//             page bytes from the same asset table through a bare URI scheme
//
// Both report when the main frame has finished loading the local page,
// through a signal emission hook: nothing in the program is changed for it.
#include <dirent.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "main/app.hpp"
#include "platform/linux/services.hpp"
#include "shell/services.hpp"

extern char** environ;

namespace solvane::bench {

inline constexpr const char* LOCAL_PAGE = "solvane://localhost/index.html";

// Runs the benchmark inside a private desktop session (Xvfb, D-Bus, keyring,
// temporary HOME) unless it already is in one.
inline void ensure_session(int argc, char** argv) {
  if (std::getenv("SOLVANE_BENCH_SESSION")) return;
  setenv("SOLVANE_BENCH_SESSION", "1", 1);
  std::vector<char*> args;
  std::string script = std::string(SOLVANE_SOURCE_DIR) + "/tests/support/with-desktop-session.sh";
  args.push_back(script.data());
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(script.c_str(), args.data());
  std::perror("cannot start the desktop session");
  std::exit(2);
}

// ---- /proc ----

inline std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(pid);
    }
    closedir(d);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (int c : children[tree[i]]) tree.push_back(c);
  }
  return tree;
}

inline long status_field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Resident memory of the process and its descendants, in KiB.
inline long tree_rss_kib(int root) {
  long total = 0;
  for (int pid : process_tree(root)) total += status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS");
  return total;
}

// Time on a CPU and context switches of every thread of a process tree,
// by thread, so that threads which end or start between two samples do not
// make the difference negative.
struct ThreadUse {
  long long cpu_ns = 0;
  long context_switches = 0;
};
using CpuSample = std::map<std::string, ThreadUse>;

inline CpuSample tree_cpu(int root) {
  CpuSample s;
  for (int pid : process_tree(root)) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = base + "/" + e->d_name;
      ThreadUse use;
      std::ifstream sched(task + "/schedstat");
      sched >> use.cpu_ns;
      use.context_switches = status_field(task + "/status", "voluntary_ctxt_switches") +
                             status_field(task + "/status", "nonvoluntary_ctxt_switches");
      s[std::to_string(pid) + "/" + e->d_name] = use;
    }
    closedir(d);
  }
  return s;
}

// What the threads alive at `after` used since `before` (all of it for a
// thread that started in between).
inline ThreadUse used_between(const CpuSample& before, const CpuSample& after) {
  ThreadUse total;
  for (const auto& [id, use] : after) {
    auto it = before.find(id);
    total.cpu_ns += use.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns);
    total.context_switches += use.context_switches - (it == before.end() ? 0 : it->second.context_switches);
  }
  return total;
}

// ---- the children ----

using OnLoaded = std::function<void()>;

inline OnLoaded& on_loaded() {
  static OnLoaded fn;
  return fn;
}

inline gboolean load_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n < 2) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&params[0]));
  if (static_cast<WebKitLoadEvent>(g_value_get_enum(&params[1])) != WEBKIT_LOAD_FINISHED) return TRUE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && g_str_has_prefix(uri, LOCAL_PAGE) && on_loaded()) {
    auto fn = std::move(on_loaded());
    on_loaded() = nullptr;
    fn();
  }
  return TRUE;
}

inline void hook_page_loads(OnLoaded fn) {
  on_loaded() = std::move(fn);
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, load_hook, nullptr, nullptr);
}

inline void serve_assets(WebKitURISchemeRequest* request, gpointer data) {
  auto* table = static_cast<AssetTable*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto body = table->get(path);
  if (!body) body = table->get("/index.html");
  auto* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const char* type = path.ends_with(".png") ? "image/png" : "text/html";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

[[noreturn]] inline void run_baseline() {
  gtk_init(nullptr, nullptr);
  static AssetTable table = make_asset_table();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "solvane", serve_assets, &table, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "solvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "solvane");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 720);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), LOCAL_PAGE);
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(0);
}

[[noreturn]] inline void run_shell() {
  shell::install_services(platform::make_linux_services());
  const int code = run_app_until_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Child entry: argv[1] == "--child", argv[2] names the program. `after_load`
// runs on the main thread once the local page has loaded and ends the child.
inline bool child_main(int argc, char** argv, OnLoaded after_load) {
  if (argc < 3 || std::strcmp(argv[1], "--child") != 0) return false;
  hook_page_loads(std::move(after_load));
  if (std::strcmp(argv[2], "shell") == 0) run_shell();
  run_baseline();
}

// Parent side: starts `self --child <which>` with its output on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

inline Child spawn_child(const char* self, const char* which) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("--child"), const_cast<char*>(which), nullptr};
  Child c;
  if (posix_spawn(&c.pid, self, &actions, nullptr, args, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

// The child's result line; nothing when it ended without one.
inline std::optional<std::string> read_result(Child& c) {
  char buf[512];
  if (!c.out || !std::fgets(buf, sizeof buf, c.out)) return std::nullopt;
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

inline void reap(Child& c) {
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
  int status = 0;
  if (c.pid > 0) waitpid(c.pid, &status, 0);
  c.pid = -1;
}

inline std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Prints a result line to standard output for the parent.
inline void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace solvane::bench
