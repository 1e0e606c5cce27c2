// Desktop notifications against the stub notification server.
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/desktop.hpp"
#include "support/desktop_session.hpp"

namespace solvane::platform {
namespace {

using testing::Child;
using testing::stub_path;

// Starts the stub notification server as a child process, with any extra arguments placed after
// its path, such as {"--refuse", "too many notifications"}.
Child start_server(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{stub_path("solvane-stub-notifications")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Child(argv);
}

TEST(Notifications, ShowsTitleAndBodyUnderTheApplicationName) {
  Child server = start_server();
  // Waits for the stub's "ready" event so that the server is on the bus before anything is shown.
  ASSERT_TRUE(server.next_event("ready"));
  auto notifications = make_desktop_notifications();

  // The poller shows notifications from a worker thread.
  shell::Status shown;
  // The thread is joined at once, so shown is read only after the worker has written it.
  std::thread([&] {
    shown = notifications->show("MORVEK Solvane", "2 items need your review. Open Solvane to decide.");
  }).join();
  ASSERT_TRUE(shown.has_value()) << shown.error();

  auto got = server.next_event("notify");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["app_name"], "MORVEK Solvane");
  EXPECT_EQ((*got)["summary"], "MORVEK Solvane");
  EXPECT_EQ((*got)["body"], "2 items need your review. Open Solvane to decide.");
  // An empty icon, no actions and a replaces_id of 0 mean each show asks for a new, plain
  // notification.
  EXPECT_EQ((*got)["app_icon"], "");
  EXPECT_EQ((*got)["actions"], nlohmann::json::array());
  EXPECT_EQ((*got)["replaces_id"], 0);
}

TEST(Notifications, RefusalCarriesTheServersTextAndAFreshServerIsUsed) {
  // One notifications object serves both servers, so it must not stay tied to the first server.
  auto notifications = make_desktop_notifications();
  {
    Child refusing = start_server({"--refuse", "too many notifications"});
    ASSERT_TRUE(refusing.next_event("ready"));
    auto shown = notifications->show("MORVEK Solvane", "1 item need your review. Open Solvane to decide.");
    ASSERT_FALSE(shown.has_value());
    // The error is exactly the server's refusal text, with nothing added to it.
    EXPECT_EQ(shown.error(), "too many notifications");
    EXPECT_TRUE(refusing.next_event("refused"));
  }
  // The server went away and another took its place: the next show reaches it.
  Child server = start_server();
  ASSERT_TRUE(server.next_event("ready"));
  auto shown = notifications->show("MORVEK Solvane", "1 item need your review. Open Solvane to decide.");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto got = server.next_event("notify");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["body"], "1 item need your review. Open Solvane to decide.");
}

}  // namespace
}  // namespace solvane::platform
