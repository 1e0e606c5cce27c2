#pragma once
// Helpers of the end-to-end tests: child processes, commands, waits, the
// development backend's admin path, the fake default browser, and what a user
// sees of a window on the screen.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace solvane::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A process started by the test, its standard output and error appended to
// `output`. It is sent SIGTERM when the test process dies and when the object
// is destroyed while it still runs.
class Child {
 public:
  Child(std::vector<std::string> argv, std::filesystem::path output,
        std::vector<std::pair<std::string, std::string>> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output() const { return output_; }
  bool running();
  // The exit code (128 + the signal when a signal ended it), once the process
  // has ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, up to five seconds, then SIGKILL; gives the exit code.
  int stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  std::optional<int> code_;
};

struct Output {
  int code = -1;
  std::string out;
};
// Runs a command to its end, capturing its standard output; it is killed after
// `timeout` (the code is then 128 + SIGKILL).
Output run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s);

// Polls `condition` until it holds or `timeout` passes; gives its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 100ms);

std::string read_file(const std::filesystem::path& path);

// This run's own directory inside the session's temporary HOME.
std::filesystem::path work_dir();

// The JSON objects among a file's lines (a stub's reports), in order; other
// lines are skipped.
std::vector<json> json_lines(const std::filesystem::path& path);

// The port in the development backend's "listening on" line, once written.
std::optional<std::uint16_t> listening_port(const std::filesystem::path& backend_output);

// The development backend's admin path.
class Admin {
 public:
  explicit Admin(std::uint16_t port) : port_(port) {}
  json state() const;
  // Applies a change; a refusal fails the calling test.
  void change(const json& change) const;

 private:
  std::uint16_t port_;
};

// Makes fake-browser.sh the session's default handler of http and https URLs.
// Children started afterwards pass on where it writes (see the script).
void install_fake_browser();
std::vector<std::string> browser_log();
// The one-time codes the fake browser carried back, in order.
std::vector<std::string> carried_codes();

// A region of one colour found in a screenshot.
struct Region {
  int x = 0, y = 0, width = 0, height = 0;
  long pixels = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};
// The bounding box of the pixels within `tolerance` per channel of `rgb`
// (0xRRGGBB); nothing when fewer than `min_pixels` match.
std::optional<Region> find_colour(const std::filesystem::path& png, std::uint32_t rgb, int tolerance = 8,
                                  long min_pixels = 50);

// The X windows whose name is exactly `name`; only mapped ones when `visible`.
std::vector<std::string> windows_named(const std::string& name, bool visible);
// A PNG of a window's contents, saved under work_dir() as `name`.png.
std::optional<std::filesystem::path> screenshot(const std::string& window, const std::string& name);

}  // namespace solvane::e2e
