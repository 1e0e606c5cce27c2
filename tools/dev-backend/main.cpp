// solvane-dev-backend [--port N]
// Serves the development backend on the loopback interface until SIGINT or
// SIGTERM. The default address is the build's DEV_BACKEND_ORIGIN, which is the
// only backend origin besides production where the program's register script
// acts.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "dev_backend.hpp"
#include "support/build_config.hpp"
#include "support/log.hpp"

namespace {

constexpr std::string_view TAG = "dev-backend";

constexpr int EXIT_USAGE = 2;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: solvane-dev-backend [--port N]\n"
               "  --port N  port on the loopback interface (default: the port of %.*s; 0 picks a free one)\n",
               static_cast<int>(solvane::build::DEV_BACKEND_ORIGIN.size()), solvane::build::DEV_BACKEND_ORIGIN.data());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace solvane;
  auto origin = devbackend::parse_http_origin(build::DEV_BACKEND_ORIGIN);
  if (!origin) {
    logf(TAG, "DEV_BACKEND_ORIGIN is unusable: {}", origin.error());
    return 1;
  }
  devbackend::DevBackend::Options options;
  options.host = origin->host;
  options.port = origin->port;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        std::fprintf(stderr, "solvane-dev-backend: --port needs a number from 0 to 65535, not '%s'\n", argv[i]);
        return EXIT_USAGE;
      }
      options.port = static_cast<std::uint16_t>(port);
      continue;
    }
    std::fprintf(stderr, "solvane-dev-backend: unknown argument '%s'\n", argv[i]);
    usage(stderr);
    return EXIT_USAGE;
  }

  // Block the stop signals before any thread starts, so every server thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static std::atomic<bool> failed{false};
  options.on_unexpected_stop = [] {
    failed = true;
    kill(getpid(), SIGTERM);
  };

  devbackend::DevBackend backend(options);
  auto port = backend.start();
  if (!port) {
    logf(TAG, "{}", port.error());
    return 1;
  }
  logf(TAG, "listening on http://{}:{}", options.host, *port);

  int received = 0;
  sigwait(&stop_signals, &received);
  if (failed) {
    log_line(TAG, "server stopped unexpectedly");
  } else {
    logf(TAG, "stopping on {}", received == SIGINT ? "SIGINT" : "SIGTERM");
  }
  backend.stop();
  log_line(TAG, "stopped");
  return failed ? 1 : 0;
}
