// Resident memory of the sign-in's loopback listener while local clients
// flood it with heads that never end, against the head cap: what one head
// may cost at most.
//
//   bench_loopback-flood [seconds per flood, default 10]
//
// Each flood sends as fast as the listener takes the bytes, reconnecting
// whenever the listener closes the connection. The last one holds as many
// connections as it can, each with a request line one byte short of the cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/services.hpp"
#include "shell/request_head.hpp"

namespace {

using namespace std::chrono;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct Flood {
  double mib_sent = 0;
  int connections = 0;
  long peak_kib = 0;
};

// Sends `first` and then `filler` over and over for `length`, on a new
// connection each time the listener closes one.
Flood flood(std::uint16_t port, const std::string& first, const std::string& filler, seconds length) {
  Flood out;
  long long sent = 0;
  auto end = steady_clock::now() + length;
  auto sample = steady_clock::now();
  int fd = -1;
  while (steady_clock::now() < end) {
    if (fd < 0) {
      fd = connect_to(port);
      if (fd < 0) break;
      ++out.connections;
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
    ssize_t n = 0;
    if (p.revents & POLLOUT) n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if ((p.revents & (POLLERR | POLLHUP)) || (n < 0 && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    } else if (n > 0) {
      sent += n;
    }
    if (steady_clock::now() >= sample) {
      out.peak_kib = std::max(out.peak_kib, rss_kib());
      sample += milliseconds(50);
    }
  }
  if (fd >= 0) ::close(fd);
  out.peak_kib = std::max(out.peak_kib, rss_kib());
  out.mib_sent = static_cast<double>(sent) / (1024 * 1024);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    lim.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto bound = solvane::platform::make_loopback_factory()->bind("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "loopback-flood: %s\n", bound.error().c_str());
    return 1;
  }
  auto& listener = *bound;
  const std::uint16_t port = listener->port();
  // Answers every request as the sign-in does with one that is not the callback.
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) {
      auto r = listener->next_request(milliseconds(100));
      if (r && *r) (**r)->respond(404, {}, {});
    }
  });

  const double cap_kib = solvane::shell::REQUEST_HEAD_CAP / 1024.0;
  std::string fields;
  while (fields.size() < 64 * 1024) fields += "X-Filler: " + std::string(100, 'b') + "\r\n";
  struct Kind {
    const char* name;
    std::string first, filler;
  };
  const std::vector<Kind> kinds{{"endless request line", "GET /cb?code=", std::string(64 * 1024, 'a')},
                                {"endless header lines", "GET /cb?code=x HTTP/1.1\r\n", fields}};
  const std::string line = "GET /cb?code=" + std::string(solvane::shell::REQUEST_HEAD_CAP - 14, 'a');
  std::vector<int> held;
  held.reserve(400);

  // A first second of each flood brings the listener's thread, its
  // allocator arena and its buffers to their working size; what grows after
  // that is what the floods cost.
  for (const Kind& k : kinds) flood(port, k.first, k.filler, seconds(1));
  long worst_growth = 0;
  for (const Kind& k : kinds) {
    const long before = rss_kib();
    Flood f = flood(port, k.first, k.filler, length);
    std::this_thread::sleep_for(milliseconds(300));
    const long after = rss_kib();
    worst_growth = std::max(worst_growth, f.peak_kib - before);
    std::printf("%s for %llds: %.1f MiB sent on %d connections; resident %ld KiB before, peak %ld KiB, %ld KiB after\n",
                k.name, static_cast<long long>(length.count()), f.mib_sent, f.connections, before, f.peak_kib, after);
  }

  // Many connections, each one byte short of the cap: the most the listener
  // holds at once. Twice, to show that the second round reuses the memory.
  for (int round = 1; round <= 2; ++round) {
    const long before = rss_kib();
    held.clear();
    for (int i = 0; i < 400; ++i) {
      int fd = connect_to(port);
      if (fd < 0) break;
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(seconds(1));
    const long peak = rss_kib();
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(milliseconds(300));
    std::printf(
        "round %d, %zu connections each 1 byte short of the cap: resident %ld KiB before, %ld KiB held, %ld KiB "
        "after\n",
        round, held.size(), before, peak, rss_kib());
  }

  stop = true;
  consumer.join();
  std::printf(
      "loopback-flood: %.2fx the head cap (%.0f KiB) in resident growth while one client floods the listener "
      "after a warm-up\n",
      static_cast<double>(worst_growth) / cap_kib, cap_kib);
  return 0;
}
