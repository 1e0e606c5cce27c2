#pragma once
// Helpers for integration tests that talk to desktop services: child
// processes whose JSON lines are read as they come (the stub services), a
// bare bus daemon with no activatable services, and waiting while the
// default GLib main context runs.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace solvane::testing {

using namespace std::chrono_literals;

// Runs the default main context (where GDBus delivers to objects made on
// the test's thread) until `done` holds or `timeout` passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// A connection of its own to the bus at `address` (the session bus when
// empty), apart from the one GLib shares: a second client, as a panel or
// another program would be. Null when the bus cannot be reached.
inline GDBusConnection* open_bus_connection(const std::string& address = {}) {
  gchar* session = address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(session ? session : address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  g_free(session);
  return conn;
}

inline std::string stub_path(const char* name) { return std::string(SOLVANE_STUB_DIR) + "/" + name; }

// A child process; its standard output is collected line by line. Ended with
// SIGTERM (by its own pid) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (auto& [k, v] : env) replaced |= kv.starts_with(k + "=");
      if (!replaced) envs.emplace_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    out_ = fds[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Ends the child and waits for it; its exit status (or -signal).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return status_;
  }

  // The next JSON line whose "event" is `event`, skipping others; nothing
  // when none comes within `timeout`. The main context runs meanwhile.
  std::optional<nlohmann::json> next_event(std::string_view event, std::chrono::milliseconds timeout = 5s) {
    std::optional<nlohmann::json> found;
    pump_until(
        [&] {
          read_available();
          while (!lines_.empty()) {
            auto line = std::move(lines_.front());
            lines_.pop_front();
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) {
              found = std::move(j);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  void read_available() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string pending_;
  std::deque<std::string> lines_;
};

// A session-type bus daemon with no service files, so nothing is activated
// on it: a name that nobody owns stays unowned.
class BareBus {
 public:
  BareBus() {
    dir_ = std::filesystem::temp_directory_path() / ("solvane-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                             "--config-file=" + conf.string()});
    address_ = "unix:path=" + (dir_ / "bus").string();
    // Ready once the socket answers.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (GDBusConnection* c = open_bus_connection(address_)) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the bare bus daemon did not start");
  }
  ~BareBus() {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::optional<Child> daemon_;
};

}  // namespace solvane::testing
