#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/services.hpp"
#include "support/process_descriptors.hpp"

using namespace std::chrono_literals;

namespace solvane {
namespace {

using shell::HttpHeader;

// A loopback server on a free port, started in SetUp and stopped in
// TearDown; it records what reached it.
class CurlHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests here go to the loopback server, never through a proxy the
    // machine's environment may name.
    testing::without_proxies();
    server.Get("/json", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.status = 200;
      res.set_content(R"({"counts":{}})", "application/json");
    });
    server.Get("/denied", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.status = 401;
      res.set_content("no", "text/plain");
    });
    server.Get("/slow-head", [this](const httplib::Request& req, httplib::Response&) {
      seen(req);
      std::this_thread::sleep_for(1s);
    });
    server.Get("/slow-body", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.status = 200;
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.write("{\"cou", 5);
        std::this_thread::sleep_for(1s);
        sink.done();
        return true;
      });
    });
    // The head of a 401 at once, its body only when the test releases it
    // (or after 12 s).
    server.Get("/denied-slow-body", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      res.status = 401;
      res.set_content_provider(2, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu);
        released.wait_for(lock, 12s, [this] { return release_body; });
        lock.unlock();
        sink.write("no", 2);
        return true;
      });
    });
    // Held until the test releases it (or for 12 s).
    server.Get("/held", [this](const httplib::Request& req, httplib::Response& res) {
      seen(req);
      std::unique_lock lock(mu);
      released.wait_for(lock, 12s, [this] { return release_body; });
      res.status = 200;
      res.set_content("ok", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() is lost on a server whose loop has not started yet.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server.is_running());
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      release_body = true;
    }
    released.notify_all();
    server.stop();
    if (thread.joinable()) thread.join();
  }

  void seen(const httplib::Request& req) {
    std::lock_guard lock(mu);
    requests.push_back(req.path + " auth=" + req.get_header_value("Authorization") +
                       " port=" + std::to_string(req.remote_port));
  }
  std::vector<std::string> seen_requests() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::unique_ptr<shell::HttpClient> client(std::chrono::milliseconds timeout = 5000ms) {
    auto made = platform::make_curl_http_factory()->make(timeout);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string base;
  std::mutex mu;
  std::vector<std::string> requests;
  std::condition_variable released;
  bool release_body = false;
};

TEST_F(CurlHttp, SendsTheHeadersAndReusesTheConnection) {
  auto c = client();
  const std::vector<HttpHeader> auth{{"Authorization", "Bearer tok-1", true}};
  auto first = c->get(base + "/json", auth);
  auto second = c->get(base + "/denied", auth);

  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(first->body.has_value());
  EXPECT_EQ(*first->body, R"({"counts":{}})");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->status, 401);

  const auto seen = seen_requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string port_of_first = seen[0].substr(seen[0].find(" port="));
  EXPECT_EQ(seen[0], "/json auth=Bearer tok-1" + port_of_first);
  EXPECT_EQ(seen[1], "/denied auth=Bearer tok-1" + port_of_first);  // same client port: one connection
}

// A process that the program starts (WebKit's web and network processes
// among them) inherits every descriptor that lacks close-on-exec, and libcurl
// opens its own without it (an easy handle makes a socket pair inside its
// first transfer). Every descriptor the client has opened is close-on-exec
// while its first transfer runs.
TEST_F(CurlHttp, DescriptorsOfTheFirstTransferAreCloseOnExecWhileItRuns) {
  const auto before = testing::process_descriptors();
  auto c = client();
  std::optional<shell::Expected<shell::HttpResponse>> reply;
  std::thread transfer([&] { reply = c->get(base + "/held", {}); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen_requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

  std::vector<std::string> inheritable;
  for (const auto& [fd, target] : testing::process_descriptors()) {
    if (const auto kept = before.find(fd); kept != before.end() && kept->second == target) continue;
    // The loopback server's end of the connection is not the client's.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port) {
      continue;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.push_back(std::to_string(fd) + " -> " + target);
  }
  {
    std::lock_guard lock(mu);
    release_body = true;
  }
  released.notify_all();
  transfer.join();

  EXPECT_FALSE(seen_requests().empty()) << "the request did not reach the server";
  EXPECT_EQ(inheritable, std::vector<std::string>{});
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "no reply");
  EXPECT_EQ((*reply)->status, 200);
}

TEST_F(CurlHttp, TimeLimitBeforeTheHeadIsATransportFailure) {
  auto c = client(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = c->get(base + "/slow-head", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
}

TEST_F(CurlHttp, TimeLimitWhileReadingTheBodyIsTheBodysFailure) {
  auto c = client(300ms);
  auto r = c->get(base + "/slow-body", {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->body.has_value());
  EXPECT_NE(r->body.error().find("imed out"), std::string::npos) << r->body.error();
}

TEST_F(CurlHttp, StatusOutsideTwoHundredsEndsTheTransferAtTheHead) {
  auto c = client(15000ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = c->get(base + "/denied-slow-body", {{"Authorization", "Bearer tok-1", true}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(r->body.has_value());
  // The body is held back for 12 s; only its wait could take this long.
  EXPECT_LT(took, 5s);
  // The client goes on after ending a transfer early.
  auto next = c->get(base + "/json", {});
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->status, 200);
  ASSERT_TRUE(next->body.has_value()) << next->body.error();
  EXPECT_EQ(*next->body, R"({"counts":{}})");
}

// An address without an http or https scheme reaches neither the listening
// server nor any other: the bearer token must not go out in clear text on a
// scheme that the transfer library would guess.
TEST_F(CurlHttp, UrlsWithoutHttpOrHttpsSchemeAreRefusedBeforeConnecting) {
  auto c = client();
  const std::string port_text = std::to_string(port);
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"localhost:" + port_text + "/json", R"(unusable URL: scheme "localhost" is neither http nor https)"},
      {"127.0.0.1:" + port_text + "/json", "unusable URL: relative URL without a base"},
      {"LOCALHOST:" + port_text + "/json", R"(unusable URL: scheme "localhost" is neither http nor https)"},
      {"ftp://127.0.0.1:" + port_text + "/json", R"(unusable URL: scheme "ftp" is neither http nor https)"},
      {"//127.0.0.1:" + port_text + "/json", "unusable URL: relative URL without a base"},
      {"http://", "unusable URL: invalid URL: empty host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto r = c->get(tc.url, {{"Authorization", "Bearer tok-1", true}});
    EXPECT_EQ(r ? "sent" : r.error(), tc.reason);
  }
  EXPECT_EQ(seen_requests(), std::vector<std::string>{});
  // Upper case in the scheme is still http.
  auto ok = c->get("HTTP://127.0.0.1:" + port_text + "/json", {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(CurlHttp, RequestsThatCannotBeSentFailWithoutReachingTheServer) {
  auto c = client();
  struct Case {
    const char* name;
    std::string url;
    std::vector<HttpHeader> headers;
  };
  const Case cases[] = {
      {"header value with CR LF", base + "/json", {{"Authorization", "Bearer a\r\nX-Injected: 1", true}}},
      {"header value with a control byte", base + "/json", {{"Authorization", "Bearer a\x01", true}}},
      {"header name with a blank", base + "/json", {{"Bad Name", "x", false}}},
      {"unparsable URL", "http://exa mple.test:99999/json", {}},
      {"relative URL", "/api/quarro/client/attention", {}},
      {"file URL", "file:///etc/hostname", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c->get(tc.url, tc.headers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().find("Bearer"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(seen_requests().empty());
  // The client is still usable after refusing.
  auto ok = c->get(base + "/json", {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(CurlHttp, ConnectionRefusedIsATransportFailure) {
  auto c = client();
  server.stop();
  thread.join();
  auto r = c->get(base + "/json", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(CurlHttp, ProxyNamedByTheEnvironmentIsUsed) {
  // The loopback server stands in for a proxy: a request for another host
  // arrives there in absolute form.
  std::string target;
  server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    target = req.target;
    res.status = 204;
  });
  ::setenv("http_proxy", base.c_str(), 1);
  auto c = client();
  auto r = c->get("http://backend.invalid/api/quarro/client/attention", {});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 204);
  std::lock_guard lock(mu);
  EXPECT_EQ(target, "http://backend.invalid/api/quarro/client/attention");
}

}  // namespace
}  // namespace solvane
