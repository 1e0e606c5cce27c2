/*
 * Starts child processes and reads what they leave behind, for the end-to-end tests. spawn is the
 * single fork-and-exec path: Child uses it for long-running programs whose output goes to a log
 * file and which are stopped with SIGTERM, then SIGKILL; run uses it for short commands whose
 * standard output is collected through a pipe under a time limit. The other helpers poll
 * conditions, read files under $HOME/e2e, use the development backend's admin path, install the
 * fake default browser through XDG files, and inspect windows and screenshots.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace solvane::e2e {

namespace {

// Throws rather than returning an empty path, so a run outside the prepared session stops with a
// clear message.
std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: run inside the test session");
  return value;
}

// Copies the current environment and lets extra win on duplicate keys; entries without '=' are
// dropped.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : extra) vars[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// The pointers point into texts, which must outlive the result unchanged; the trailing null ends
// the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A normal exit gives its status, a death by signal 128 plus its number, e.g. 137 for SIGKILL (9).
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// fork + exec, so the child can ask to be ended with the test process.
pid_t spawn(std::vector<std::string> argv, int out_fd, int err_fd,
            const std::vector<std::pair<std::string, std::string>>& env) {
  auto envs = environment_with(env);
  auto argp = pointers(argv);
  auto envp = pointers(envs);
  // Taken before fork so the child can tell whether its parent died before prctl armed the death
  // signal.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // That parent's death would never send SIGTERM, so the child quits at once.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // A new process group lets run kill grandchildren too, with kill(-pid).
    setpgid(0, 0);
    // execve does no PATH lookup, so argv[0] must be a path; exit code 127 reports a failed exec.
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::filesystem::path output,
             std::vector<std::pair<std::string, std::string>> env)
    : output_(std::move(output)) {
  // O_APPEND keeps earlier output in the file; O_CLOEXEC keeps this descriptor out of other
  // children, while dup2 gives this child a copy that survives exec.
  int fd = open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + output_.string());
  pid_ = spawn(std::move(argv), fd, fd, env);
  close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// Stops a child not yet reaped, so a failed assertion does not leave it running.
Child::~Child() {
  if (pid_ > 0 && !code_) stop();
}

bool Child::running() { return !wait_for(0ms).has_value(); }

// Polls every 20 ms instead of blocking and caches the decoded status, since a reaped pid cannot
// be waited for again.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (code_) return code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = decode_status(status);
      return code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Five seconds after SIGTERM, then five after SIGKILL; -1 means the child was still not reaped.
int Child::stop() {
  if (code_) return *code_;
  kill(pid_, SIGTERM);
  if (auto code = wait_for(5s)) return *code;
  kill(pid_, SIGKILL);
  return wait_for(5s).value_or(-1);
}

// Reads until end of file, which comes only once every holder of the pipe's write end has closed
// it; standard error goes to the test's own.
Output run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Look the program up on PATH as a shell would.
  std::vector<std::string> args = argv;
  // A bare name is tried in each PATH entry in order, e.g. /usr/local/bin/gio before /usr/bin/gio;
  // a name not found stays bare, so execve fails with 127.
  if (args[0].find('/') == std::string::npos) {
    for (std::string_view dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"; !dirs.empty();) {
      auto colon = dirs.find(':');
      std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / args[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        args[0] = candidate.string();
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  pid_t pid = spawn(args, pipefd[1], STDERR_FILENO, {});
  close(pipefd[1]);
  Output result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Non-blocking, so a silent child cannot hold read and the deadline is still checked.
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  bool killed = false;
  for (;;) {
    ssize_t n = read(pipefd[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // kill(-pid) reaches the group from setpgid; the second kill covers a child that had not yet
      // made its group.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  close(pipefd[0]);
  int status = 0;
  // Reaps the child; this blocks if it closed its output but kept running.
  waitpid(pid, &status, 0);
  result.code = decode_status(status);
  return result;
}

// The condition is checked before the first sleep and at least once even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// A missing file gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path work_dir() {
  auto dir = env_path("HOME") / "e2e";
  std::filesystem::create_directories(dir);
  return dir;
}

// parse with exceptions off returns a discarded value on bad input, which is not an object, so
// broken lines are skipped.
std::vector<json> json_lines(const std::filesystem::path& path) {
  std::vector<json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) continue;
    json value = json::parse(line, nullptr, false);
    if (value.is_object()) out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::uint16_t> listening_port(const std::filesystem::path& backend_output) {
  const std::string marker = "[dev-backend] listening on http://127.0.0.1:";
  std::string text = read_file(backend_output);
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // stoi stops at the first non-digit, e.g. "43117/..." gives 43117.
  return static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
}

// Throws instead of asserting, since ASSERT macros only work in functions returning void.
json Admin::state() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10s);
  auto res = client.Get("/__admin/state");
  if (!res || res->status != 200) throw std::runtime_error("the development backend's admin path did not answer");
  return json::parse(res->body);
}

void Admin::change(const json& change) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10s);
  auto res = client.Post("/__admin/state", change.dump(), "application/json");
  // A failed ASSERT here returns only from change; the caller goes on unless it checks
  // HasFatalFailure.
  ASSERT_TRUE(res) << "the development backend's admin path did not answer";
  ASSERT_EQ(res->status, 200) << res->body;
}

// Writes a desktop entry and a mimeapps.list that overwrites any earlier one, making fake-browser
// the default for http, https and text/html. The two variables set at the end reach later children
// because spawn copies the current environment.
void install_fake_browser() {
  auto dir = work_dir();
  std::filesystem::create_directories(dir / "bin");
  auto browser = dir / "bin" / "fake-browser";
  std::filesystem::copy_file(SOLVANE_E2E_SOURCE_DIR "/fake-browser.sh", browser,
                             std::filesystem::copy_options::overwrite_existing);
  // owner_all replaces every permission bit, leaving read, write and execute for the owner only.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "secrets");
  std::filesystem::permissions(dir / "secrets", std::filesystem::perms::owner_all);

  auto applications = env_path("XDG_DATA_HOME") / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "solvane-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=End-to-end browser\nNoDisplay=true\n"
      << "Exec=" << browser.string() << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n";
  auto config = env_path("XDG_CONFIG_HOME");
  std::filesystem::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                          << "x-scheme-handler/http=solvane-e2e-browser.desktop\n"
                                          << "x-scheme-handler/https=solvane-e2e-browser.desktop\n"
                                          << "text/html=solvane-e2e-browser.desktop\n";
  setenv("SOLVANE_E2E_BROWSER_LOG", (dir / "browser.log").c_str(), 1);
  setenv("SOLVANE_E2E_SECRETS", (dir / "secrets").c_str(), 1);
}

namespace {
// Each line becomes one entry; a missing file gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
}  // namespace

std::vector<std::string> browser_log() { return lines_of(work_dir() / "browser.log"); }

std::vector<std::string> carried_codes() { return lines_of(work_dir() / "secrets" / "codes"); }

// Matches within tolerance on each of R, G and B, e.g. 0xFF3B30 with tolerance 10 accepts red
// 245-255, green 49-69, blue 38-58; the bounding box may include non-matching pixels between
// matches.
std::optional<Region> find_colour(const std::filesystem::path& png, std::uint32_t rgb, int tolerance, long min_pixels) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    ADD_FAILURE() << "cannot read " << png << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  const int want[3] = {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                       static_cast<int>(rgb & 0xff)};
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  int left = width, top = height, right = -1, bottom = -1;
  long count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rowstride and channel count let images with or without alpha work; only the first three
      // channels are compared.
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - want[0]) > tolerance || std::abs(p[1] - want[1]) > tolerance ||
          std::abs(p[2] - want[2]) > tolerance) {
        continue;
      }
      ++count;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  g_object_unref(image);
  if (count < min_pixels) return std::nullopt;
  return Region{left, top, right - left + 1, bottom - top + 1, count};
}

std::vector<std::string> windows_named(const std::string& name, bool visible) {
  std::vector<std::string> args = {"xdotool", "search"};
  if (visible) args.push_back("--onlyvisible");
  // ^ and $ make xdotool's regular-expression search return exact titles only; regex characters in
  // name keep their regex meaning.
  args.insert(args.end(), {"--name", "^" + name + "$"});
  std::vector<std::string> ids;
  std::istringstream in(run(args, 10s).out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::optional<std::filesystem::path> screenshot(const std::string& window, const std::string& name) {
  auto path = work_dir() / (name + ".png");
  // Overwrites any earlier shot of that name; nullopt when import fails or runs past 20 s.
  if (run({"import", "-window", window, path.string()}, 20s).code != 0) return std::nullopt;
  return path;
}

}  // namespace solvane::e2e
