// Start-on-login through an XDG autostart entry, and the Exec quoting
// checked against GLib's own reading and launching of desktop entries.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"

namespace solvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// What desktop-file-validate reports about `entry` (nothing for a clean one).
std::string validate_desktop_entry(const fs::path& entry) {
  std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
  std::string report;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) report.append(buffer, n);
    if (::pclose(out) != 0 && report.empty()) report = "desktop-file-validate failed";
  } else {
    report = "cannot run desktop-file-validate";
  }
  return report;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("solvane-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    saved_home_ = ::getenv("HOME");
    if (const char* x = ::getenv("XDG_CONFIG_HOME")) saved_xdg_ = x;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    if (saved_xdg_) ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_home_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(Autostart, EnableTwiceThenDisableThenDisableMissing) {
  auto autostart = make_xdg_autostart("duro.morvek.solvane", "MORVEK Solvane", {});
  auto dir = root_ / "config" / "autostart";
  auto file = dir / "duro.morvek.solvane.desktop";
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto enabled = autostart->enable();
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_EQ(read_file(file),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=MORVEK Solvane\n"
              "Icon=duro.morvek.solvane\nExec=\"" +
                  self_exe() + "\"\nTerminal=false\n");
    EXPECT_EQ(autostart->is_enabled().value_or(false), true);
    // Only the entry itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // GLib, which session managers use, reads it as a valid application, and
  // the freedesktop validator has nothing to say about it.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "MORVEK Solvane");
  g_object_unref(info);
  EXPECT_EQ(validate_desktop_entry(file), "");

  ASSERT_TRUE(autostart->disable().has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);

  auto again = autostart->disable();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("does not exist"), std::string::npos) << again.error();
}

TEST_F(Autostart, FolderFollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config_home;
    fs::path expected_dir;
  };
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", (root_ / "elsewhere").string(), root_ / "elsewhere" / "autostart"},
      {"unset", std::nullopt, root_ / "home" / ".config" / "autostart"},
      {"empty", std::string(), root_ / "home" / ".config" / "autostart"},
      {"relative is ignored", std::string("relative/config"), root_ / "home" / ".config" / "autostart"},
  };
  auto autostart = make_xdg_autostart("duro.morvek.solvane", "MORVEK Solvane", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg_config_home) {
      ::setenv("XDG_CONFIG_HOME", c.xdg_config_home->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    auto enabled = autostart->enable();
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_TRUE(fs::exists(c.expected_dir / "duro.morvek.solvane.desktop"));
    ASSERT_TRUE(autostart->disable().has_value());
  }
}

TEST_F(Autostart, IdentifierCannotLeaveTheFolder) {
  for (const char* id : {"", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(id);
    auto autostart = make_xdg_autostart(id, "MORVEK Solvane", {});
    EXPECT_FALSE(autostart->enable().has_value());
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.desktop"));
}

// The entry starts exactly the program and arguments it was made for, even
// when they hold blanks and characters that desktop entries treat specially.
TEST_F(Autostart, ExecStartsTheExactProgramAndArguments) {
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"plain", "plain", {}},
      {"blanks", "My Programs/morvek solvane", {}},
      {"quote and backtick", "it's \"quoted\" `here`", {}},
      {"dollar and percent", "$HOME 100% %u", {}},
      {"dollar alone", "$HOME/${PATH}", {}},
      {"backslash", "back\\slash\\\\double", {}},
      {"arguments", "args", {"--flag", "two words", "", "%f", "\\$\""}},
  };
  auto record = root_ / "argv.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = root_ / "bin" / c.dir / "solvane";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                           << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::remove(record);

    auto text = autostart_entry_text("MORVEK Solvane", "duro.morvek.solvane", program.string(), c.args);
    std::vector<std::string> expected_argv{program.string()};
    expected_argv.insert(expected_argv.end(), c.args.begin(), c.args.end());
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));

    // How a launcher reads Exec: the file's string escapes, then the field
    // codes ("%%" is a plain "%"), then the quoting.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    std::string expanded;
    for (const char* p = exec; *p; ++p) {
      if (p[0] == '%' && p[1] == '%') ++p;
      expanded += *p;
    }
    g_free(exec);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) << text;
    std::vector<std::string> parsed(argv, argv + g_strv_length(argv));
    g_strfreev(argv);
    EXPECT_EQ(parsed, expected_argv) << text;

    // And a real launch through GLib. GLib refuses to load an entry whose
    // program path holds a "%": it looks for the file before expanding the
    // field codes, so that case stops at the reading above.
    if (program.string().find('%') != std::string::npos) {
      g_key_file_unref(kf);
      continue;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(kf);
    g_key_file_unref(kf);
    ASSERT_NE(info, nullptr) << text;
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);

    ASSERT_TRUE(testing::pump_until([&] { return fs::exists(record); }, 5s)) << text;
    std::string expected;
    for (const auto& a : expected_argv) expected += a + "\n";
    EXPECT_EQ(read_file(record), expected) << text;
  }
}

// The desktop entry that `cmake --install` puts in the applications folder:
// valid, and naming the class of the program's windows (the entry's own id),
// so that docks group the windows with it.
TEST(InstalledEntry, IsValidAndNamesTheWindowClass) {
  const fs::path entry = fs::path(SOLVANE_BINARY_DIR) / "generated" / "duro.morvek.solvane.desktop";
  ASSERT_TRUE(fs::exists(entry)) << entry;
  EXPECT_EQ(validate_desktop_entry(entry), "");
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* wm_class = g_key_file_get_string(kf, "Desktop Entry", "StartupWMClass", nullptr);
  gchar* icon = g_key_file_get_string(kf, "Desktop Entry", "Icon", nullptr);
  EXPECT_STREQ(wm_class, "duro.morvek.solvane");
  EXPECT_STREQ(icon, "duro.morvek.solvane");
  g_free(wm_class);
  g_free(icon);
  g_key_file_unref(kf);
}

}  // namespace
}  // namespace solvane::platform
