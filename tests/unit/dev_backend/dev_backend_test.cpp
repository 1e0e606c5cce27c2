#include "dev_backend.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "checks.hpp"
#include "fakes/fakes.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
using solvane::devbackend::DevBackend;

namespace {

// RFC 7636 appendix B, the same pair as tests/testdata/pkce.json.
constexpr const char* VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* REDIRECT = "http://127.0.0.1:40123/cb";
constexpr const char* DEVICE = "MORVEK Solvane · build-host";

TEST(DevBackendChecks, S256MatchesTheRfcVector) {
  std::ifstream in(SOLVANE_TESTDATA_DIR "/pkce.json");
  ASSERT_TRUE(in) << "missing pkce.json";
  json vector = json::parse(in);
  std::string verifier = vector.at("code_verifier");
  std::string challenge = vector.at("code_challenge");
  EXPECT_EQ(solvane::devbackend::pkce_s256(verifier), challenge);
  EXPECT_TRUE(solvane::devbackend::is_pkce_verifier(verifier));
  EXPECT_TRUE(solvane::devbackend::is_s256_challenge(challenge));
  EXPECT_FALSE(solvane::devbackend::is_pkce_verifier(verifier.substr(1)));  // 42 characters
  EXPECT_FALSE(solvane::devbackend::is_s256_challenge(challenge + "A"));
}

TEST(DevBackendChecks, OnlyTheExactLoopbackCallbackIsARedirect) {
  struct Case {
    const char* redirect;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:40123/cb", 40123},
      {"http://127.0.0.1:1/cb", 1},
      {"http://127.0.0.1:65535/cb", 65535},
      {"http://127.0.0.1:65536/cb", std::nullopt},
      {"http://127.0.0.1:0/cb", std::nullopt},
      {"http://127.0.0.1:040123/cb", std::nullopt},
      {"http://127.0.0.1/cb", std::nullopt},
      {"http://127.0.0.1:/cb", std::nullopt},
      {"http://localhost:40123/cb", std::nullopt},
      {"https://127.0.0.1:40123/cb", std::nullopt},
      {"http://127.0.0.1:40123/cb/", std::nullopt},
      {"http://127.0.0.1:40123/CB", std::nullopt},
      {"http://127.0.0.1:40123/cb?x=1", std::nullopt},
      {"http://127.0.0.1:40123@evil.test/cb", std::nullopt},
      {"http://127.0.0.1:40123.evil.test/cb", std::nullopt},
      {"http://evil.test/?http://127.0.0.1:40123/cb", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(solvane::devbackend::loopback_redirect_port(c.redirect), c.port) << c.redirect;
  }
}

TEST(DevBackendChecks, LoopbackPeers) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true},         {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.0.0.7", false}, {"::ffff:192.0.2.1", false}, {"2001:db8::1", false}, {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(solvane::devbackend::is_loopback_peer(address), loopback) << address;
  }
}

class DevBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { start(DevBackend::Options{}); }
  void TearDown() override { backend_->stop(); }

  void start(DevBackend::Options options) {
    if (backend_) backend_->stop();
    options.port = 0;
    backend_ = std::make_unique<DevBackend>(std::move(options));
    auto port = backend_->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_connection_timeout(5s);
    client_->set_read_timeout(10s);
  }

  httplib::Result authorize(const std::string& redirect = REDIRECT, const std::string& device = DEVICE,
                            const std::string& challenge = CHALLENGE) {
    httplib::Params query{
        {"challenge", challenge}, {"redirect", redirect}, {"device", device}, {"platform", "windows"}};
    return client_->Get("/quarro/client/authorize", query, httplib::Headers{}, httplib::Progress{});
  }

  static std::string consent_id(const std::string& page) {
    const std::string marker = "name=\"consent\" value=\"";
    auto at = page.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return page.substr(at, page.find('"', at) - at);
  }

  httplib::Result approve(const std::string& consent) {
    return client_->Post("/quarro/client/authorize/approve", httplib::Params{{"consent", consent}});
  }

  // Consent and approval as a browser does them; gives the one-time code.
  std::string approved_code() {
    auto page = authorize();
    EXPECT_EQ(page->status, 200);
    auto res = approve(consent_id(page->body));
    EXPECT_EQ(res->status, 303);
    std::string location = res->get_header_value("Location");
    std::string prefix = std::string(REDIRECT) + "?code=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    return location.substr(prefix.size());
  }

  httplib::Result register_device(const std::string& code, const std::string& verifier = VERIFIER,
                                  const std::string& device = DEVICE) {
    json body = {{"code", code}, {"code_verifier", verifier}, {"device", device}, {"platform", "windows"}};
    return client_->Post("/api/quarro/client/register", body.dump(), "application/json");
  }

  std::string registered_token() {
    auto res = register_device(approved_code());
    json reply = json::parse(res->body);
    EXPECT_EQ(reply.value("success", false), true) << res->body;
    return reply.value("device_token", "");
  }

  int attention_status(const std::string& authorization) {
    auto res = client_->Get("/api/quarro/client/attention", httplib::Headers{{"Authorization", authorization}});
    return res ? res->status : -1;
  }

  httplib::Result admin(const json& change, httplib::Headers headers = {}) {
    return client_->Post("/__admin/state", headers, change.dump(), "application/json");
  }

  json state() { return json::parse(client_->Get("/__admin/state")->body); }

  solvane::fakes::LogCapture log_;
  std::unique_ptr<DevBackend> backend_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevBackendTest, ConsentPageShowsTheDeviceLabelEscaped) {
  auto res = authorize(REDIRECT, "<script>alert(\"x\")</script> & 'friends'");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;friends&#39;"),
            std::string::npos);
  EXPECT_EQ(res->body.find("<script>"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_FALSE(consent_id(res->body).empty());
}

TEST_F(DevBackendTest, AuthorizeRefusesRequestsItCannotSendBack) {
  struct Case {
    const char* name;
    httplib::Params query;
  };
  const Case cases[] = {
      {"other host",
       {{"challenge", CHALLENGE},
        {"redirect", "http://evil.test:40123/cb"},
        {"device", DEVICE},
        {"platform", "windows"}}},
      {"other path",
       {{"challenge", CHALLENGE},
        {"redirect", "http://127.0.0.1:40123/done"},
        {"device", DEVICE},
        {"platform", "windows"}}},
      {"plain challenge",
       {{"challenge", "plain"}, {"redirect", REDIRECT}, {"device", DEVICE}, {"platform", "windows"}}},
      {"no device", {{"challenge", CHALLENGE}, {"redirect", REDIRECT}, {"platform", "windows"}}},
      {"empty device", {{"challenge", CHALLENGE}, {"redirect", REDIRECT}, {"device", ""}, {"platform", "windows"}}},
  };
  for (const auto& c : cases) {
    auto res = client_->Get("/quarro/client/authorize", c.query, httplib::Headers{}, httplib::Progress{});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 400) << c.name;
    EXPECT_TRUE(consent_id(res->body).empty()) << c.name << ": a refused request must offer no approval";
  }
  auto seen = state()["authorize_requests"];
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0]["accepted"], false);
}

TEST_F(DevBackendTest, SignInRoundTripRegistersTheDeviceWithoutLeakingSecrets) {
  auto page = authorize();
  std::string consent = consent_id(page->body);
  auto approved = approve(consent);
  ASSERT_EQ(approved->status, 303);
  EXPECT_EQ(approve(consent)->status, 400) << "a consent is approved once";
  std::string code = approved->get_header_value("Location").substr(std::string(REDIRECT).size() + 6);

  auto res = register_device(code);
  ASSERT_EQ(res->status, 200);
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["message"], "device registered");
  std::string token = reply["device_token"];
  EXPECT_GE(token.size(), 43u);
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("solvane_session=")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // A session that outlives the window, as a real backend's does.
  EXPECT_NE(cookie.find("; Max-Age=2592000"), std::string::npos) << cookie;
  std::string session = cookie.substr(0, cookie.find(';'));

  // The review surface knows the session the register call set.
  ASSERT_EQ(admin({{"counts", {{"decisions", 2}, {"<flags>", 1}}}, {"attention_version", "v7"}})->status, 200);
  auto review = client_->Get("/quarro/standalone?focus=decisions", httplib::Headers{{"Cookie", session}});
  EXPECT_NE(review->body.find("3 item(s) need your review."), std::string::npos);
  EXPECT_NE(review->body.find("&lt;flags&gt;"), std::string::npos);
  EXPECT_NE(review->body.find("Signed in as MORVEK Solvane · build-host."), std::string::npos);
  EXPECT_NE(client_->Get("/quarro/standalone?focus=decisions")->body.find("No backend session"), std::string::npos);

  auto polled = client_->Get("/api/quarro/client/attention", httplib::Headers{{"Authorization", "Bearer " + token}});
  ASSERT_EQ(polled->status, 200);
  EXPECT_EQ(json::parse(polled->body),
            json::parse(R"({"counts":{"<flags>":1,"decisions":2},"attention_version":"v7"})"));

  json seen = state();
  ASSERT_EQ(seen["register_calls"].size(), 1u);
  EXPECT_EQ(seen["register_calls"][0]["verifier_matched"], true);
  EXPECT_EQ(seen["register_calls"][0]["device_id"], "device-1");
  EXPECT_EQ(seen["devices"][0]["device"], DEVICE);
  EXPECT_EQ(seen["attention_calls"].back()["device_id"], "device-1");
  EXPECT_EQ(seen["attention_calls"].back()["status"], 200);
  EXPECT_GE(seen["attention_calls"].back()["at_ms"], seen["register_calls"][0]["at_ms"]);

  backend_->stop();  // every request line written
  std::string logged;
  for (const auto& line : log_.lines()) logged += line + "\n";
  EXPECT_NE(logged.find("POST /api/quarro/client/register 200"), std::string::npos) << logged;
  for (const std::string& secret :
       {code, token, std::string(VERIFIER), std::string(CHALLENGE), consent, session.substr(session.find('=') + 1)}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << "a log line carries a secret";
    EXPECT_EQ(seen.dump().find(secret), std::string::npos) << "the admin state lists a secret";
  }
}

TEST_F(DevBackendTest, RegisterRefusals) {
  auto refusal = [&](httplib::Result res) {
    EXPECT_EQ(res->status, 400);
    json reply = json::parse(res->body);
    EXPECT_EQ(reply["success"], false);
    EXPECT_FALSE(reply.contains("device_token"));
    return reply.value("message", "");
  };

  // A wrong verifier spends the code: the right one afterwards is refused too.
  std::string code = approved_code();
  EXPECT_EQ(refusal(register_device(code, std::string(VERIFIER).replace(0, 1, "e"))),
            "code verifier does not match the challenge");
  EXPECT_EQ(refusal(register_device(code)), "authorization code already used");

  // A code redeems once.
  code = approved_code();
  ASSERT_EQ(register_device(code)->status, 200);
  EXPECT_EQ(refusal(register_device(code)), "authorization code already used");

  EXPECT_EQ(refusal(register_device("never-issued")), "unknown authorization code");
  EXPECT_EQ(refusal(register_device(approved_code(), VERIFIER, "MORVEK Solvane · other")),
            "device or platform differs from the approved request");
  EXPECT_NE(refusal(client_->Post("/api/quarro/client/register", "<html>", "application/json")).find("JSON object"),
            std::string::npos);

  auto calls = state()["register_calls"];
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0]["verifier_matched"], false);
  EXPECT_EQ(calls[1]["code"], "used");
  EXPECT_EQ(calls[4]["code"], "unknown");
  EXPECT_EQ(calls[5]["verifier_matched"], true);
  EXPECT_EQ(calls[5]["success"], false);
}

TEST_F(DevBackendTest, AnExpiredConsentCannotBeApproved) {
  DevBackend::Options options;
  options.code_lifetime = 0s;
  start(options);
  auto page = authorize();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(approve(consent_id(page->body))->status, 400);
}

TEST_F(DevBackendTest, AttentionNeedsALiveBearerToken) {
  std::string first = registered_token();
  std::string second = registered_token();
  EXPECT_EQ(attention_status("Bearer " + first), 200);
  EXPECT_EQ(attention_status(""), 401);
  EXPECT_EQ(attention_status(first), 401);
  EXPECT_EQ(attention_status("Basic " + first), 401);
  EXPECT_EQ(attention_status("Bearer "), 401);
  EXPECT_EQ(attention_status("Bearer " + first + "x"), 401);

  ASSERT_EQ(admin({{"revoke", "device-1"}})->status, 200);
  EXPECT_EQ(attention_status("Bearer " + first), 401);
  EXPECT_EQ(attention_status("Bearer " + second), 200);
  ASSERT_EQ(admin({{"revoke", "*"}})->status, 200);
  EXPECT_EQ(attention_status("Bearer " + second), 401);

  auto res = client_->Get("/api/quarro/client/attention", httplib::Headers{{"Authorization", "Bearer " + first}});
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
  auto calls = state()["attention_calls"];
  EXPECT_EQ(calls.back()["device_id"], "device-1");
  EXPECT_EQ(calls.back()["status"], 401);
}

TEST_F(DevBackendTest, AttentionCanBeMadeToFailOrStall) {
  std::string token = registered_token();
  ASSERT_EQ(admin({{"fail_status", 503}})->status, 200);
  EXPECT_EQ(attention_status("Bearer " + token), 503);
  ASSERT_EQ(admin({{"fail_status", nullptr}})->status, 200);
  EXPECT_EQ(attention_status("Bearer " + token), 200);

  ASSERT_EQ(admin({{"stall_seconds", 0.3}})->status, 200);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(attention_status("Bearer " + token), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

  // A stalled reply must not keep the server from stopping.
  ASSERT_EQ(admin({{"stall_seconds", 3600}})->status, 200);
  std::thread poller([&] {
    httplib::Client other("127.0.0.1", backend_->port());
    other.Get("/api/quarro/client/attention", httplib::Headers{{"Authorization", "Bearer " + token}});
  });
  std::this_thread::sleep_for(200ms);
  begin = std::chrono::steady_clock::now();
  backend_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  poller.join();
}

TEST_F(DevBackendTest, AdminServesLocalToolsOnlyAndChecksChangesWhole) {
  auto refused = client_->Get("/__admin/state", httplib::Headers{{"Origin", "http://127.0.0.1:5000"}});
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(admin({{"counts", {{"a", 9}}}}, {{"Origin", "https://evil.test"}})->status, 403);
  EXPECT_TRUE(state()["counts"].empty());

  const json bad_changes[] = {
      json::array(),
      {{"counts", {{"a", -1}}}},
      {{"counts", {{"a", 1.5}}}},
      {{"counts", {{"a", "1"}}}},
      {{"counts", nullptr}},
      {{"attention_version", 3}},
      {{"fail_status", 200}},
      {{"stall_seconds", -1}},
      {{"revoke", "device-9"}},
      {{"colour", "red"}},
      {{"attention_version", "applied?"}, {"fail_status", "500"}},
  };
  for (const auto& change : bad_changes) {
    auto res = admin(change);
    EXPECT_EQ(res->status, 400) << change.dump();
    EXPECT_TRUE(json::parse(res->body).contains("error")) << change.dump();
  }
  EXPECT_EQ(client_->Post("/__admin/state", "{", "application/json")->status, 400);
  json now = state();
  EXPECT_EQ(now["attention_version"], nullptr) << "a refused change applies nothing";
  EXPECT_EQ(now["fail_status"], nullptr);

  auto ok = admin({{"counts", {{"big", 18446744073709551615ull}}}, {"attention_version", ""}});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["counts"]["big"], 18446744073709551615ull);
}

// A client that does not speak HTTP properly: a bare connection.
int connect_raw(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    if (fd >= 0) close(fd);
    return -1;
  }
  // Neither side of a test may hang on a peer that stopped reading.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(DevBackendTest, AnOverlongRequestHeadIsCutOffInsteadOfTakenIn) {
  constexpr std::size_t offered = 64u << 20;
  const std::string chunk(64u << 10, 'a');
  for (const char* head : {"GET /", "GET /framework HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "}) {
    int fd = connect_raw(backend_->port());
    ASSERT_GE(fd, 0);
    std::size_t sent = 0;
    if (send_text(fd, head)) {
      while (sent < offered && send_text(fd, chunk)) sent += chunk.size();
    }
    close(fd);
    // The kernel's buffers take a few megabytes; the server must hang up
    // long before the whole line has arrived.
    EXPECT_LT(sent, offered) << head;
  }
  EXPECT_EQ(client_->Get("/framework")->status, 200);
}

TEST_F(DevBackendTest, TricklingClientsNeitherStarveTheAdminPathNorStay) {
  DevBackend::Options options;
  options.request_time_limit = 1s;
  start(options);
  constexpr int slow_clients = 16;
  std::vector<int> slow;
  for (int i = 0; i < slow_clients; ++i) {
    int fd = connect_raw(backend_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "GET /framework HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(fd);
  }
  // One byte every 100 ms on each, never finishing the request.
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  std::thread trickle([&] {
    std::vector<bool> open(slow.size(), true);
    auto until = std::chrono::steady_clock::now() + 8s;
    while (!done && dropped < slow_clients && std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && !send_text(slow[i], "a")) {
          open[i] = false;
          ++dropped;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(300ms);
  client_->set_read_timeout(5s);
  auto begin = std::chrono::steady_clock::now();
  auto res = client_->Get("/__admin/state");
  EXPECT_TRUE(res && res->status == 200) << "the admin path did not answer beside " << slow_clients
                                         << " trickling clients";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  trickle.join();
  done = true;
  EXPECT_EQ(dropped, slow_clients) << "a client that never finishes its request keeps its connection";
  for (int fd : slow) close(fd);
}

// Everything the server sends until it hangs up (or 5 s pass).
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The payload limit counts the bytes on the wire, so a compressed body would
// be inflated past it before any handler could look; such bodies are refused
// unread, and the connection ends with the refusal.
TEST_F(DevBackendTest, EncodedRequestBodiesAreRefusedUnread) {
  // A valid change padded to 256 times the payload limit: 16 KB on the wire.
  const std::string bomb = brotli(R"({"counts":{"a":7}})" + std::string(16u << 20, ' '));
  ASSERT_LT(bomb.size(), 64u << 10);
  struct Case {
    const char* encoding;
    std::string body;
    std::size_t missing = 0;  // announced beyond the body, never sent
  } cases[] = {
      {"br", bomb},
      {"BR", bomb},
      {"gzip", "\x1f\x8b not really gzip"},
      {"identity, deflate", "x"},
      // A body announced (within the payload limit) that never comes: a
      // server that read it would meet the end of the stream and answer
      // something else, or nothing.
      {"br", "", 60u << 10},
  };
  for (const auto& c : cases) {
    const std::size_t length = c.body.size() + c.missing;
    SCOPED_TRACE(std::string(c.encoding) + ", " + std::to_string(length) + " bytes announced");
    int fd = connect_raw(backend_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd,
                          "POST /__admin/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Encoding: " +
                              std::string(c.encoding) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                              c.body));
    if (c.missing > 0) shutdown(fd, SHUT_WR);
    const std::string reply = read_to_end(fd);
    close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 415 ")) << reply.substr(0, 200);
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "the unread body was taken for a request";
  }
  EXPECT_TRUE(state()["counts"].empty());

  auto plain = client_->Post("/__admin/state", httplib::Headers{{"Content-Encoding", "identity"}},
                             R"({"counts":{"a":7}})", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(state()["counts"]["a"], 7);
}

// What the server sends within `limit`, and whether it hung up by then.
struct Received {
  std::string text;
  bool closed = false;
};

Received receive_for(int fd, std::chrono::milliseconds limit) {
  Received got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.text.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The end of a body must be known one way only, from the head, before any of
// it is read: the library frames a request as chunked only when its one
// transfer coding is chunked; with any other coding, or none and no length, it
// would read to the end of the stream and take all of that for the body; with
// both a length and chunked it goes by the chunks and takes what follows for
// the next request, as it does with a body it does not read or a length it
// cannot. Such requests are refused unread, and the connection ends
// with the refusal. The clients keep their side open, as a client that waits
// for its answer does: a server reading such a body to the end would not
// answer before its read time-out (5 s).
TEST_F(DevBackendTest, RequestsWhoseBodyCannotBeFramedOneWayAreRefusedUnread) {
  const std::string change = R"({"counts":{"a":7}})";
  const std::string chunked = "12\r\n" + change + "\r\n0\r\n\r\n";
  ASSERT_EQ(change.size(), 0x12u);
  const std::string next_request =
      "POST /__admin/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 18\r\n\r\n"
      R"({"counts":{"b":1}})";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    int status;
    const char* method = "POST";
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", change, 400},
      {"GZIP", "Transfer-Encoding: GZIP\r\n", change, 400},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", change, 400},
      {"gzip beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 18\r\n", change, 400},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 501},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked, 400},
      {"chunked beside a length, a request behind the chunks", "Content-Length: 300\r\nTransfer-Encoding: chunked\r\n",
       chunked + next_request, 400},
      {"space before the colon", "Transfer-Encoding : gzip\r\n", change, 400},
      {"tab before the colon", "Transfer-Encoding\t: gzip\r\n", change, 400},
      {"neither field", "", change, 411},
      {"neither field, PUT", "", change, 411, "PUT"},
      {"neither field, PATCH", "", change, 411, "PATCH"},
      {"neither field, PRI", "", change, 411, "PRI"},
      // Both are dropped by the library's parser without a trace.
      {"empty Transfer-Encoding", "Transfer-Encoding:\r\n", change, 411},
      {"folded Transfer-Encoding", "Transfer-Encoding:\r\n gzip\r\n", change, 411},
      // A length the library cannot read, or one of several, and a body on a
      // request whose body the library leaves in the stream: what is left
      // would be read as the next request.
      {"a length that is not a number", "Content-Length: abc\r\n", next_request, 400},
      {"a negative length", "Content-Length: -1\r\n", next_request, 400},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 400\r\n", "{}" + next_request, 400},
      {"a GET with a length", "Content-Length: 18\r\n", change + next_request, 400, "GET"},
      {"a GET in chunks", "Transfer-Encoding: chunked\r\n", chunked + next_request, 400, "GET"},
      {"DELETE in chunks", "Transfer-Encoding: chunked\r\n", chunked + next_request, 400, "DELETE"},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, 200},
      {"CHUNKED", "Transfer-Encoding: CHUNKED\r\n", chunked, 200},
      {"length", "Content-Length: 18\r\n", change, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(admin({{"counts", json::object()}})->status, 200);
    int fd = connect_raw(backend_->port());
    ASSERT_GE(fd, 0);
    // A served request ends its connection only when asked to; a refused one
    // must end it unasked.
    const std::string asked = c.status == 200 ? "Connection: close\r\n" : "";
    ASSERT_TRUE(send_text(fd, std::string(c.method) +
                                  " /__admin/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                  asked + c.fields + "\r\n" + c.body));
    const Received reply = receive_for(fd, 2s);
    close(fd);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.text.substr(0, 200);
    EXPECT_TRUE(reply.closed) << "the connection was still open after 2 s";
    EXPECT_EQ(reply.text.find("HTTP/1.1", 1), std::string::npos) << "the unread body was taken for a request";
    if (c.status == 200) {
      EXPECT_EQ(state()["counts"], json({{"a", 7}}));
    } else {
      EXPECT_NE(reply.text.find("\r\nConnection: close\r\n"), std::string::npos) << reply.text.substr(0, 200);
      EXPECT_TRUE(state()["counts"].empty());
    }
  }
  const auto lines = log_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("POST /__admin/state 501 refused: ") != std::string::npos;
  }));

  // What the backend's own clients send: an empty body still has its length.
  auto empty = client_->Post("/__admin/state", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(json::parse(empty->body)["error"], "the body is not JSON");
}

// The executable: flags, the listening line, and a clean stop on SIGTERM.
class DevBackendProgram : public ::testing::Test {
 protected:
  struct Run {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error
  };

  static Run spawn(std::vector<std::string> args) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    args.insert(args.begin(), SOLVANE_DEV_BACKEND_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    EXPECT_EQ(posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    run.err = pipefd[0];
    return run;
  }

  // Reads standard error until `marker` shows (or the stream ends).
  static std::string read_until(int fd, std::string_view marker) {
    std::string text;
    char buffer[512];
    while (text.find(marker) == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  static int exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(DevBackendProgram, ListensOnTheGivenPortAndStopsCleanlyOnSigterm) {
  Run run = spawn({"--port", "0"});
  std::string text = read_until(run.err, "\n");
  const std::string marker = "[dev-backend] listening on http://127.0.0.1:";
  ASSERT_TRUE(text.starts_with(marker)) << text;
  int port = std::stoi(text.substr(marker.size()));

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5s);
  auto res = client.Get("/framework");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  kill(run.pid, SIGTERM);
  text += read_until(run.err, "[dev-backend] stopped");
  close(run.err);
  EXPECT_EQ(exit_code(run.pid), 0) << text;
  EXPECT_NE(text.find("[dev-backend] GET /framework 200"), std::string::npos) << text;
  EXPECT_NE(text.find("[dev-backend] stopping on SIGTERM"), std::string::npos) << text;
}

TEST_F(DevBackendProgram, ABusyPortIsRefusedAtOnce) {
  DevBackend::Options options;
  options.port = 0;
  DevBackend first(options);
  auto port = first.start();
  ASSERT_TRUE(port.has_value()) << port.error();

  // In the same process: no port sharing between two servers.
  options.port = *port;
  DevBackend second(options);
  auto refused = second.start();
  ASSERT_FALSE(refused.has_value()) << "a second server took a port that is in use";
  EXPECT_NE(refused.error().find("already in use"), std::string::npos) << refused.error();

  // The executable ends with a failure and says why, without being stopped.
  auto begin = std::chrono::steady_clock::now();
  Run run = spawn({"--port", std::to_string(*port)});
  std::string text = read_until(run.err, "\x01");  // to the end of the stream
  close(run.err);
  EXPECT_EQ(exit_code(run.pid), 1) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(*port)), std::string::npos) << text;
  EXPECT_NE(text.find("already in use"), std::string::npos) << text;
  EXPECT_EQ(text.find("listening"), std::string::npos) << text;
}

TEST_F(DevBackendProgram, RefusesUnknownArgumentsAndBadPorts) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--verbose"}, {"--port", "70000"}, {"--port", "x"}}) {
    Run run = spawn(args);
    std::string text = read_until(run.err, "\x01");  // to the end of the stream
    close(run.err);
    EXPECT_EQ(exit_code(run.pid), 2) << args[0];
    EXPECT_NE(text.find("solvane-dev-backend:"), std::string::npos) << text;
  }
}

}  // namespace
