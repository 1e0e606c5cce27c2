// The loopback listener over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_client.hpp"
#include "platform/linux/services.hpp"

namespace solvane {
namespace {

using namespace std::chrono_literals;
using test_http::connect_to;
using test_http::send_request;

// Each test gets a new listener bound to port 0, which the system replaces with a free port. A
// port still reading 0 means the bind did not report its port.
class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = platform::make_loopback_factory()->bind("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error();
    listener = std::move(*bound);
    port = listener->port();
    ASSERT_NE(port, 0);
  }

  // Gives the request, or nullptr. Only an error fails the test at this point. A timeout is a
  // successful result holding an empty optional, and callers check for the null themselves.
  std::unique_ptr<shell::LoopbackRequest> next(std::chrono::nanoseconds within = 5s) {
    auto r = listener->next_request(within);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r || !*r) return nullptr;
    return std::move(**r);
  }

  std::unique_ptr<shell::LoopbackListener> listener;
  std::uint16_t port = 0;
};

TEST_F(Listener, HandsOverTheExactTargetOfAnyMethodAndSendsTheAnswer) {
  struct Case {
    std::string request, target;
  };
  // Targets come through byte for byte, for any method: "%2F", "+" and "%zz" are not decoded and
  // the case is not changed. HTTP/1.0 with bare line feeds is accepted.
  for (const Case& c :
       {Case{"GET /cb?code=a%2Fb+c&state=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/cb?code=a%2Fb+c&state=%zz"},
        Case{"POST /CB/?x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/CB/?x"}, Case{"GET / HTTP/1.0\n\n", "/"},
        Case{"HEAD /cb?code=a?b HTTP/2.0\r\n\r\n", "/cb?code=a?b"}}) {
    SCOPED_TRACE(c.request.substr(0, 40));
    // send_request blocks until the server closes, and the server closes only after respond, so
    // the client must run on its own thread.
    auto reply = std::async(std::launch::async, [&] { return send_request(port, c.request); });
    auto req = next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->target(), c.target);
    req->respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>hi</p>");
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto text = reply.get();
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_NE(text.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << text;
    // "<p>hi</p>" is 9 bytes. The listener adds Content-Length and Connection: close itself.
    EXPECT_NE(text.find("Content-Length: 9\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
    // The answer to a HEAD request has no body.
    EXPECT_TRUE(text.ends_with(c.request.starts_with("HEAD ") ? "\r\n\r\n" : "\r\n\r\n<p>hi</p>")) << text;
  }
}

TEST_F(Listener, NothingArrivingEndsTheWaitWithNoRequest) {
  auto start = std::chrono::steady_clock::now();
  // A successful result that holds no request means nothing arrived in time. 140 ms leaves room
  // for timer slack below the 150 ms asked.
  auto r = listener->next_request(150ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST_F(Listener, SilentAndTricklingClientsDoNotKeepTheRealRequestWaiting) {
  // More idle connections than a small fixed pool of server threads.
  std::vector<int> idle;
  // 12 silent and 4 trickling connections give 16 idle clients.
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(port));
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(::send(fd, "GET /cb?co", 10, MSG_NOSIGNAL), 0);
    idle.push_back(fd);
  }
  // Lets the idle connections reach the listener before the real request arrives.
  std::this_thread::sleep_for(50ms);
  auto reply = std::async(std::launch::async, [&] { return send_request(port, "GET /cb?code=x HTTP/1.1\r\n\r\n"); });
  auto req = next(3s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target(), "/cb?code=x");
  req->respond(404, {}, "");
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  // The status 404 goes out with the reason "Not Found".
  EXPECT_TRUE(reply.get().starts_with("HTTP/1.1 404 Not Found\r\n"));
  for (int fd : idle) ::close(fd);
}

// One silent connection and one request handed out but never answered must not hold up the
// destruction of the listener. The 2 s bound checks this.
TEST_F(Listener, ClosingIsPromptClosesThePortAndReleasesWaitingClients) {
  int silent = connect_to(port);
  auto pending = std::async(std::launch::async, [&] { return send_request(port, "GET /cb HTTP/1.1\r\n\r\n"); });
  auto held = next();  // handed out and never answered
  ASSERT_TRUE(held);

  auto start = std::chrono::steady_clock::now();
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The request held in `held` is answered 503 by the close itself.
  EXPECT_TRUE(pending.get().starts_with("HTTP/1.1 503 ")) << "a close answers what was not answered";
  EXPECT_EQ(connect_to(port), -1) << "the port is closed";
  ::close(silent);
  // The request is destroyed after its listener is gone.
  held.reset();  // answering after the close is harmless
}

// Destroying a request that was never answered sends a 500.
TEST_F(Listener, ARequestDroppedWithoutAnAnswerIsNotLeftHanging) {
  auto reply = std::async(std::launch::async, [&] { return send_request(port, "GET /x HTTP/1.1\r\n\r\n"); });
  next().reset();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get().starts_with("HTTP/1.1 500 "));
}

// This process's TCP sockets whose local port is `port`, each with its
// descriptor and its peer's port (0 for one that is not connected).
std::vector<std::pair<int, std::uint16_t>> sockets_on_port(std::uint16_t port) {
  // Only IPv4 addresses give a port. Sockets of any other family give 0 and never match the
  // nonzero listener port.
  auto port_of = [](const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port) : std::uint16_t{0};
  };
  std::vector<std::pair<int, std::uint16_t>> found;
  // Every entry's name is a descriptor number. Descriptors that are not sockets, including the one
  // this iterator holds, fail getsockname and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || port_of(local) != port) continue;
    len = sizeof peer;
    // A listening socket has no peer, so getpeername fails and the entry gets 0.
    found.emplace_back(fd, ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? port_of(peer) : 0);
  }
  return found;
}

TEST_F(Listener, ProgramsStartedWhileAConnectionIsOpenInheritNoneOfItsDescriptors) {
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  const std::string head = "GET /held HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  auto held = next();  // accepted, and kept open until it is answered
  ASSERT_TRUE(held);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);

  // The listening socket is the one with no peer. The accepted socket is the one whose peer port
  // is the client's local port. The client's own socket has a different local port and is never
  // listed.
  int listening = -1, accepted = -1;
  for (auto [fd, peer] : sockets_on_port(port)) {
    if (peer == 0) listening = fd;
    if (peer == ntohs(mine.sin_port)) accepted = fd;
  }
  ASSERT_GE(listening, 0);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(::fcntl(listening, F_GETFD) & FD_CLOEXEC) << "listening descriptor " << listening;
  EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC) << "accepted descriptor " << accepted;
  // Answered so that the accepted connection can close before the test ends.
  held->respond(404, {}, "");
  ::close(client);
}

TEST(LoopbackResources, IdleConnectionsCostNoThreadAndEveryDescriptorComesBack) {
  test_http::raise_descriptor_limit(2048);
  // Counts taken before binding, so that the final checks show the listener gave back every
  // descriptor and thread it made.
  const auto fds = test_http::count_own("fd");
  const auto threads = test_http::count_own("task");
  {
    auto bound = platform::make_loopback_factory()->bind("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error();
    auto& listener = *bound;
    const auto listening_fds = test_http::count_own("fd");
    const auto listening_threads = test_http::count_own("task");
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connect_to(listener->port()));
    auto reply = std::async(std::launch::async,
                            [&] { return send_request(listener->port(), "GET /after-idle HTTP/1.1\r\n\r\n"); });
    auto r = listener->next_request(5s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r)->target(), "/after-idle");
    // The one extra thread is the one std::async started for the client. The 300 idle connections
    // added none.
    EXPECT_EQ(test_http::count_own("task"), listening_threads + 1) << "only the client's own thread was added";
    // Destroying the request leaves it unanswered, which sends an answer and lets the client
    // thread finish.
    r->reset();
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);

    for (int fd : idle) ::close(fd);
    // Polls for up to 100 × 20 ms, about 2 s, for the listener to notice the closes.
    for (int i = 0; i < 100 && test_http::count_own("fd") != listening_fds; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test_http::count_own("fd"), listening_fds) << "the listener closes what its clients closed";
  }
  EXPECT_EQ(test_http::count_own("fd"), fds);
  EXPECT_EQ(test_http::count_own("task"), threads);
}

TEST(LoopbackResources, WhenDescriptorsRunOutAnIdleConnectionMakesRoomForTheCallback) {
  auto bound = platform::make_loopback_factory()->bind("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error();
  auto& listener = *bound;
  // Every client socket is made first, so that only the listener's accepts
  // run into the limit below; the last one carries the callback.
  std::vector<int> clients(61);
  for (int& fd : clients) ASSERT_GE(fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // All 61 client sockets exist before the limit drops. That leaves room for 20 more descriptors,
  // which only the listener's accepts use, so the 61st connection, which carries the callback,
  // finds no room unless an idle connection is closed.
  low.rlim_cur = test_http::count_own("fd") + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head = "GET /cb?code=x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(clients.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));

  auto r = listener->next_request(5s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)->target(), "/cb?code=x");
  (**r)->respond(200, {}, "ok");
  // One byte is kept free so that the answer ends in a zero. The 5 s receive timeout stops
  // MSG_WAITALL from blocking forever when fewer bytes come.
  char answer[64] = {};
  timeval tv{5, 0};
  ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::recv(clients.back(), answer, sizeof answer - 1, MSG_WAITALL);
  EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  for (int fd : clients) ::close(fd);
}

TEST(LoopbackFactory, AddressesThatCannotBeBoundGiveATextOfTheFailure) {
  auto factory = platform::make_loopback_factory();
  // An address with no port, a name that cannot resolve, and an address that cannot be bound here
  // must each fail with a non-empty text.
  for (const char* address : {"127.0.0.1", "no-such-host.invalid:0", "192.0.2.1:0"}) {
    SCOPED_TRACE(address);
    auto r = factory->bind(address);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
  auto first = factory->bind("127.0.0.1:0");
  ASSERT_TRUE(first);
  // A port that another listener already holds fails with "bind failed".
  auto again = factory->bind("127.0.0.1:" + std::to_string((*first)->port()));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("bind failed"), std::string::npos) << again.error();
}

}  // namespace
}  // namespace solvane
