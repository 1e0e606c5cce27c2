#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/desktop.hpp"

namespace solvane::platform {

namespace {

std::string desktop_entry_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading blank would be dropped by readers as padding after "=".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// The user's configuration folder by the XDG base directory rules, read on
// every call: a relative or empty $XDG_CONFIG_HOME is to be ignored.
shell::Expected<std::string> user_config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    return shell::fail("cannot find the home folder: HOME is not set");
  }
  return home + "/.config";
}

shell::Status make_dirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return shell::fail("cannot create " + partial + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return shell::fail(path + " is not a folder");
  return {};
}

shell::Expected<std::string> running_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return shell::fail("cannot find the running executable: " + errno_text(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      // Once the file was replaced or removed while running (an upgrade),
      // the link reads "<path> (deleted)"; the entry must name the path.
      constexpr std::string_view deleted = " (deleted)";
      struct stat st {};
      if (::stat(buf.c_str(), &st) != 0 && buf.ends_with(deleted)) {
        buf.resize(buf.size() - deleted.size());
        if (::stat(buf.c_str(), &st) != 0) return shell::fail("the running executable " + buf + " no longer exists");
      }
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

shell::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `content` to a temporary file beside `path` and renames it over
// `path`, so a session starting meanwhile never reads half an entry.
shell::Status write_atomically(const std::string& path, std::string_view content) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return shell::fail("cannot write " + path + ": " + errno_text(errno));
  auto cleanup = [&](std::string text) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return shell::fail("cannot write " + path + ": " + text);
  };
  if (::fchmod(fd, 0644) != 0) return cleanup(errno_text(errno));
  if (auto s = write_all(fd, content); !s) return cleanup(s.error());
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return shell::fail("cannot write " + path + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return shell::fail("cannot write " + path + ": " + errno_text(err));
  }
  return {};
}

class XdgAutostart final : public shell::Autostart {
 public:
  XdgAutostart(std::string identifier, std::string entry_name, std::vector<std::string> args)
      : identifier_(std::move(identifier)), entry_name_(std::move(entry_name)), args_(std::move(args)) {}

  shell::Status enable() override {
    auto file = entry_path();
    if (!file) return shell::fail(file.error());
    auto exe = running_executable();
    if (!exe) return shell::fail(exe.error());
    auto dir = file->substr(0, file->rfind('/'));
    if (auto s = make_dirs(dir); !s) return s;
    return write_atomically(*file, autostart_entry_text(entry_name_, identifier_, *exe, args_));
  }

  shell::Status disable() override {
    auto file = entry_path();
    if (!file) return shell::fail(file.error());
    if (::unlink(file->c_str()) != 0) {
      if (errno == ENOENT) return shell::fail("no start-on-login entry to remove: " + *file + " does not exist");
      return shell::fail("cannot remove " + *file + ": " + errno_text(errno));
    }
    return {};
  }

  shell::Expected<bool> is_enabled() override {
    auto file = entry_path();
    if (!file) return shell::fail(file.error());
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return shell::fail("cannot read " + *file + ": " + errno_text(errno));
  }

 private:
  shell::Expected<std::string> entry_path() const {
    // The identifier names a file: it must not reach outside the folder.
    if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." ||
        identifier_ == "..") {
      return shell::fail("invalid application identifier for a start-on-login entry");
    }
    auto config = user_config_dir();
    if (!config) return config;
    return *config + "/autostart/" + identifier_ + ".desktop";
  }

  std::string identifier_;
  std::string entry_name_;
  std::vector<std::string> args_;
};

}  // namespace

std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args) {
  // Every argument is quoted, the program too, so blanks and reserved
  // characters never need a case of their own. Inside quotes the Exec rules
  // escape " ` $ and \ with a backslash; "%" would start a field code and is
  // doubled.
  auto quote = [](std::string_view arg) {
    std::string q = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      if (c == '%') q += '%';
      q += c;
    }
    q += '"';
    return q;
  };
  std::string line = quote(program);
  for (const auto& a : args) {
    line += ' ';
    line += quote(a);
  }
  // Exec is also a string value of the file, whose own escaping applies on
  // top (each backslash doubled once more).
  return desktop_entry_escape(line);
}

std::string autostart_entry_text(std::string_view name, std::string_view icon, std::string_view program,
                                 const std::vector<std::string>& args) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += desktop_entry_escape(name);
  text += "\nIcon=";
  text += desktop_entry_escape(icon);
  text += "\nExec=";
  text += desktop_exec_line(program, args);
  text += "\nTerminal=false\n";
  return text;
}

std::shared_ptr<shell::Autostart> make_xdg_autostart(std::string identifier, std::string entry_name,
                                                     std::vector<std::string> args) {
  return std::make_shared<XdgAutostart>(std::move(identifier), std::move(entry_name), std::move(args));
}

}  // namespace solvane::platform
