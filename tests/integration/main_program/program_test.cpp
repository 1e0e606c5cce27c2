// The built program inside a private desktop session, driven and observed as
// a user would: X11 windows and key presses, the tray over D-Bus, exit codes
// and standard error. A small HTTP server in this process plays the backend.
// The program's own headers come before Xlib, whose macros (Status, None,
// Bool) would clash with them.
// clang-format off
#include "credentials/token_store.hpp"
#include "platform/linux/desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace solvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "MORVEK Solvane";
constexpr auto kStartTimeout = 60s;
constexpr auto kStepTimeout = 20s;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// ---- the backend stand-in

class Backend {
 public:
  Backend() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        std::string target = req.path;
        if (!req.params.empty()) {
          target += "?";
          bool first = true;
          for (auto& [k, v] : req.params) {
            if (!first) target += "&";
            target += k + "=" + v;
            first = false;
          }
        }
        requests_.push_back(target);
      }
      if (req.path == "/api/quarro/client/attention") {
        std::unique_lock lock(mu_);
        if (stall_) {
          ++stalled_;
          released_.wait(lock, [&] { return !stall_; });
        }
        res.set_content(R"({"counts":{}})", "application/json");
      } else {
        res.set_content("<!doctype html><title>review</title><p>review surface</p>", "text/html");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Backend() {
    {
      std::lock_guard lock(mu_);
      stall_ = false;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Attention requests get no answer until the backend ends.
  void stall_attention() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  int stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  bool saw(const std::string& target) const {
    std::lock_guard lock(mu_);
    for (auto& r : requests_)
      if (r == target) return true;
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stall_ = false;
  int stalled_ = 0;
  std::vector<std::string> requests_;
};

// ---- the program

class Program {
 public:
  explicit Program(const std::string& backend, const std::string& name) {
    stderr_path_ = std::string(std::getenv("HOME")) + "/" + name + ".stderr";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("MORVEK_SOLVANE_BACKEND=")) env.emplace_back(*e);
    env.push_back("MORVEK_SOLVANE_BACKEND=" + backend);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string exe = std::string(SOLVANE_BINARY_DIR) + "/morvek-solvane";
    // An argument the program must ignore.
    std::vector<std::string> args{exe, "--ignored-argument"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // The exit code once the process has ended (a signal counts as 128+n).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    wait_until([this] { return poll_exit(); }, timeout);
    return exit_code_;
  }
  bool running() { return !poll_exit(); }

  std::string err() const {
    std::ifstream f(stderr_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool err_has(const std::string& line) const { return err().find(line) != std::string::npos; }

 private:
  bool poll_exit() {
    if (exit_code_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string stderr_path_;
};

// ---- X11 observation

class XSession {
 public:
  XSession() : d_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are inspected; Xlib's default handler
    // would end the test process on the first BadWindow.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XSession() {
    if (d_) XCloseDisplay(d_);
  }
  ::Display* get() const { return d_; }

  // Top-level windows titled like the program's, mapped or not.
  std::vector<Window> titled(const char* title) const {
    std::vector<Window> out;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      for (Window w : client_windows(kids[i])) {
        char* name = nullptr;
        if (XFetchName(d_, w, &name) && name) {
          if (std::string(name) == title) out.push_back(w);
          XFree(name);
        }
      }
    }
    if (kids) XFree(kids);
    return out;
  }
  bool viewable(Window w) const {
    XWindowAttributes a{};
    XSync(d_, False);
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  XWindowAttributes attributes(Window w) const {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a;
  }
  // The child of the root window that holds `w`: `w` itself, or the frame a
  // window manager put around it.
  Window frame_of(Window w) const {
    for (;;) {
      Window root_ret, parent;
      Window* kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root_ret, &parent, &kids, &n)) return w;
      if (kids) XFree(kids);
      if (parent == root_ret) return w;
      w = parent;
    }
  }
  // What a window manager sends when the user closes a window.
  void request_close(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  // The window itself, or, under a window manager, its reparented client.
  std::vector<Window> client_windows(Window w) const {
    std::vector<Window> out{w};
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root_ret, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) out.push_back(kids[i]);
      if (kids) XFree(kids);
    }
    return out;
  }
  ::Display* d_;
};

// ---- the tray over D-Bus

class Bus {
 public:
  Bus() : c_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~Bus() {
    if (c_) g_object_unref(c_);
  }

  // The StatusNotifierItem bus name that process `pid` owns, if any.
  std::optional<std::string> tray_name(pid_t pid) const {
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!r) return std::nullopt;
    std::optional<std::string> found;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name))
      if (std::string_view(name).starts_with(prefix)) found = name;
    g_variant_iter_free(it);
    g_variant_unref(r);
    return found;
  }

  bool activate(const std::string& name) const {
    GVariant* r = call(name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 10, 20));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // Clicks the menu item with this label through the exported menu.
  bool click_menu_item(const std::string& name, const std::string& label) const {
    GVariant* prop = call(name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!prop) return false;
    GVariant* inner = nullptr;
    g_variant_get(prop, "(v)", &inner);
    std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(prop);

    GVariant* layout = call(name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    std::optional<int> id = find_label(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) return false;

    GVariant* r = call(name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", *id, "clicked", g_variant_new_string(""), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  // A layout node is (ia{sv}av).
  static std::optional<int> find_label(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    std::optional<int> found;
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      found = find_label(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
  }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) const {
    if (!c_) return nullptr;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    if (err) g_error_free(err);
    return r;
  }
  GDBusConnection* c_;
};

void xdotool_key(const char* keys) {
  const std::string cmd = std::string("xdotool key ") + keys;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// ---- tests

class MainProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.get()) << "no X display";
    ASSERT_TRUE(x.titled(kTitle).empty()) << "a program window is left from an earlier test";
    set_token(std::nullopt);
  }
  void TearDown() override { set_token(std::nullopt); }

  // The device token in the session's keyring, as an earlier run would have
  // left it.
  static void set_token(const std::optional<std::string>& token) {
    auto vault = platform::make_secret_service_vault();
    auto entry = vault->open(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    if (token) {
      ASSERT_TRUE((*entry)->write(*token).has_value());
    } else {
      (void)(*entry)->remove();
    }
  }

  // Waits for exactly one program window and returns it once shown.
  Window wait_for_window(Program& p) {
    Window w = 0;
    bool shown = wait_until(
        [&] {
          auto ws = x.titled(kTitle);
          if (ws.size() != 1 || !x.viewable(ws[0])) return false;
          w = ws[0];
          return true;
        },
        kStartTimeout);
    EXPECT_TRUE(shown) << "stderr:\n" << p.err();
    return w;
  }
  std::string wait_for_tray(Program& p) {
    std::optional<std::string> name;
    EXPECT_TRUE(wait_until([&] { return (name = bus.tray_name(p.pid())).has_value(); }, kStepTimeout)) << "stderr:\n"
                                                                                                       << p.err();
    return name.value_or("");
  }

  XSession x;
  Bus bus;
  Backend backend;
};

TEST_F(MainProgram, WithoutATokenOpensTheLocalPageCentredAtItsSize) {
  Program p(backend.origin(), "no-token");
  Window w = wait_for_window(p);
  ASSERT_NE(w, 0u);

  auto a = x.attributes(w);
  EXPECT_EQ(a.width, 980);
  EXPECT_EQ(a.height, 720);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.get(), w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 720);
  EXPECT_EQ(hints.min_height, 520);
  // Its class is what the installed desktop entry names, so a dock groups
  // the window with its launcher.
  XClassHint class_hint{};
  ASSERT_TRUE(XGetClassHint(x.get(), w, &class_hint));
  std::string res_name = class_hint.res_name ? class_hint.res_name : "";
  std::string res_class = class_hint.res_class ? class_hint.res_class : "";
  if (class_hint.res_name) XFree(class_hint.res_name);
  if (class_hint.res_class) XFree(class_hint.res_class);
  const std::string entry = std::string(SOLVANE_BINARY_DIR) + "/generated/" + res_name + ".desktop";
  std::ifstream entry_file(entry);
  ASSERT_TRUE(entry_file) << "no desktop entry named after the window's class " << res_name;
  std::string line, startup_wm_class;
  while (std::getline(entry_file, line)) {
    if (line.starts_with("StartupWMClass=")) startup_wm_class = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(startup_wm_class, res_name);
  EXPECT_EQ(res_class, res_name);

  // Centred on the 1280x800 screen of the session; a window manager's frame,
  // if any, sits around the same place.
  auto frame = x.attributes(x.frame_of(w));
  EXPECT_NEAR(frame.x + frame.width / 2, 1280 / 2, 2);
  EXPECT_NEAR(frame.y, (800 - 720) / 2, 2);

  EXPECT_TRUE(wait_until([&] { return p.err_has("[solvane-poller] spawning supervisor"); }, kStepTimeout));
  // Give the page time to load: the backend surface is never asked for.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(backend.saw("/quarro/standalone?focus=decisions"));
  EXPECT_TRUE(p.running());
}

TEST_F(MainProgram, WithATokenOpensTheBackendSurface) {
  set_token("integration-device-token");
  Program p(backend.origin() + "//", "token");
  ASSERT_NE(wait_for_window(p), 0u);
  EXPECT_TRUE(wait_until([&] { return backend.saw("/quarro/standalone?focus=decisions"); }, kStepTimeout))
      << "stderr:\n"
      << p.err();
  EXPECT_FALSE(p.err_has("integration-device-token"));
}

// A base the program cannot use ends start-up with 101; the password of a
// base with user information appears nowhere in what the program writes,
// and the backend it names is never asked.
TEST_F(MainProgram, ATokenWithAnUnusableBackendEndsStartUpWith101) {
  set_token("integration-device-token");
  const std::string host = backend.origin().substr(std::string_view("http://").size());
  const struct {
    std::string base, name, line;
  } cases[] = {
      {"", "empty-backend", R"(relative URL without a base: "" (base from MORVEK_SOLVANE_BACKEND))"},
      {"http://user:hunter2-secret@" + host, "password-backend",
       "backend address carries user information: \"http://" + host +
           "\" (base from MORVEK_SOLVANE_BACKEND, user information left out)"},
      // A blank in front, a tab inside the scheme, a line break between its
      // slashes: the URL parser drops them, and so does the search for the
      // password.
      {" http://user:hunter2-secret@" + host, "blank-password-backend",
       "backend address carries user information: \" http://" + host +
           "\" (base from MORVEK_SOLVANE_BACKEND, user information left out)"},
      {"ht\ttp://user:hunter2-secret@" + host, "tab-password-backend",
       "backend address carries user information: \"ht%09tp://" + host +
           "\" (base from MORVEK_SOLVANE_BACKEND, user information left out)"},
      {"http:/\n/user:hunter2-secret@" + host, "newline-password-backend",
       "backend address carries user information: \"http:/%0A/" + host +
           "\" (base from MORVEK_SOLVANE_BACKEND, user information left out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Program p(c.base, c.name);
    EXPECT_EQ(p.wait_exit(kStartTimeout), 101) << p.err();
    EXPECT_TRUE(p.err_has(c.line)) << p.err();
    EXPECT_FALSE(p.err_has("hunter2-secret")) << p.err();
    EXPECT_TRUE(x.titled(kTitle).empty());
    EXPECT_FALSE(p.err_has("[solvane-poller] spawning supervisor"));
  }
  EXPECT_FALSE(backend.saw("/quarro/standalone?focus=decisions"));
}

TEST_F(MainProgram, ASecondInstanceEndsWith101WithoutAWindow) {
  Program first(backend.origin(), "first");
  ASSERT_NE(wait_for_window(first), 0u);
  wait_for_tray(first);

  Program second(backend.origin(), "second");
  EXPECT_EQ(second.wait_exit(kStartTimeout), 101) << second.err();
  EXPECT_TRUE(
      second.err_has("error while running MORVEK Solvane: the global shortcut Ctrl+Shift+A is held by another "
                     "program or by another running copy of MORVEK Solvane"))
      << second.err();
  EXPECT_EQ(x.titled(kTitle).size(), 1u);
  EXPECT_FALSE(bus.tray_name(second.pid()).has_value());
  EXPECT_TRUE(first.running());
}

TEST_F(MainProgram, CloseHidesAndTheShortcutToggles) {
  Program p(backend.origin(), "toggle");
  Window w = wait_for_window(p);
  ASSERT_NE(w, 0u);

  x.request_close(w);
  EXPECT_TRUE(wait_until([&] { return !x.viewable(w); }, kStepTimeout));
  EXPECT_TRUE(wait_until([&] { return p.err_has("[solvane-window] close requested; hiding to tray"); }, kStepTimeout));
  EXPECT_TRUE(p.running());
  // Hidden, not destroyed (a window manager may be reparenting it just now).
  EXPECT_TRUE(wait_until([&] { return x.titled(kTitle).size() == 1; }, kStepTimeout));

  xdotool_key("ctrl+shift+a");
  EXPECT_TRUE(wait_until([&] { return x.viewable(w); }, kStepTimeout)) << p.err();
  xdotool_key("ctrl+shift+a");
  EXPECT_TRUE(wait_until([&] { return !x.viewable(w); }, kStepTimeout)) << p.err();
  xdotool_key("ctrl+shift+a");
  EXPECT_TRUE(wait_until([&] { return x.viewable(w); }, kStepTimeout)) << p.err();
  EXPECT_TRUE(p.running());
}

TEST_F(MainProgram, TrayActivateSummonsAndQuitEndsWithZero) {
  Program p(backend.origin(), "tray");
  Window w = wait_for_window(p);
  ASSERT_NE(w, 0u);
  const std::string tray = wait_for_tray(p);
  ASSERT_FALSE(tray.empty());

  x.request_close(w);
  ASSERT_TRUE(wait_until([&] { return !x.viewable(w); }, kStepTimeout));
  ASSERT_TRUE(bus.activate(tray));
  EXPECT_TRUE(wait_until([&] { return x.viewable(w); }, kStepTimeout)) << p.err();

  ASSERT_TRUE(bus.click_menu_item(tray, "Quit MORVEK Solvane"));
  EXPECT_EQ(p.wait_exit(kStepTimeout), 0) << p.err();
  EXPECT_TRUE(wait_until([&] { return x.titled(kTitle).empty(); }, kStepTimeout));
}

// A quit must not wait for a poll that hangs on the backend: the window and
// the tray go at once and the process ends with 0, long before the poll's own
// 15 s limit.
TEST_F(MainProgram, QuitDoesNotWaitForAStalledPoll) {
  set_token("integration-device-token");
  backend.stall_attention();
  Program p(backend.origin(), "stalled");
  ASSERT_NE(wait_for_window(p), 0u);
  const std::string tray = wait_for_tray(p);
  ASSERT_FALSE(tray.empty());
  ASSERT_TRUE(wait_until([&] { return backend.stalled() > 0; }, kStepTimeout)) << p.err();

  ASSERT_TRUE(bus.click_menu_item(tray, "Quit MORVEK Solvane"));
  EXPECT_EQ(p.wait_exit(8s), 0) << p.err();
  EXPECT_TRUE(x.titled(kTitle).empty());
}

}  // namespace
}  // namespace solvane
