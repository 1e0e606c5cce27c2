#include "dev_backend.hpp"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "pages.hpp"
#include "paths.hpp"
#include "support/log.hpp"

namespace solvane::devbackend {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TAG = "dev-backend";
// What the admin path lists is capped so a long demo cannot grow it for ever.
constexpr std::size_t RECORD_LIMIT = 200;
constexpr std::size_t PENDING_LIMIT = 256;
constexpr double MAX_STALL_SECONDS = 3600;
// What one request may bring: its request line and headers, then a body of at
// most PAYLOAD_LIMIT (a larger Content-Length is answered 413 unread).
constexpr std::size_t HEAD_LIMIT = 16 * 1024;
constexpr std::size_t PAYLOAD_LIMIT = 64 * 1024;
// Enough workers that a handful of slow or stalled clients leave the admin
// path and the program's calls served; threads that wait cost no CPU.
constexpr std::size_t WORKER_THREADS = 32;
// A session outlives the program's window, as a real backend's does.
constexpr std::string_view SESSION_LIFETIME_SECONDS = "2592000";  // 30 days

// Secrets are looked up by their digest, so the tables never hold a code,
// token or session id in the clear.
std::string fingerprint(std::string_view secret) { return pkce_s256(secret); }

// The part of the one request line that says what a handler decided. The
// logger runs on the handler's thread right after the handler.
thread_local std::string request_note;

// Set while a request is answered whose body is left unread: the rest of it is
// still on the connection, so the connection ends with the reply.
thread_local bool close_after_reply = false;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether the request carries a body in any content coding. The library
// inflates gzip, deflate and br bodies before a handler runs, and its payload
// limit counts the bytes on the wire: a small compressed body could inflate
// without bound. No client of this backend compresses what it sends.
bool has_encoded_body(const httplib::Request& req) {
  for (std::size_t i = 0, n = req.get_header_value_count("Content-Encoding"); i < n; ++i) {
    if (lower(req.get_header_value("Content-Encoding", i)) != "identity") return true;
  }
  return false;
}

struct Refusal {
  int status;
  std::string_view reason;
};

// Why a request's transfer codings cannot be served, if they cannot. The
// library reads a body as chunked only when the first Transfer-Encoding field
// is "chunked" and nothing else; with any other coding and no Content-Length
// it reads to the end of the stream and takes all of that for the body. So a
// request goes on only with no such field or with that one field alone.
std::optional<Refusal> transfer_coding_refusal(const httplib::Request& req) {
  const std::size_t fields = req.get_header_value_count("Transfer-Encoding");
  if (fields == 0) return std::nullopt;
  if (fields == 1 && lower(req.get_header_value("Transfer-Encoding")) == "chunked") return std::nullopt;
  std::vector<std::string> codings;
  for (std::size_t i = 0; i < fields; ++i) {
    const std::string value = lower(req.get_header_value("Transfer-Encoding", i));
    std::string_view rest = value;
    while (true) {
      const auto end = rest.find(',');
      std::string_view coding = rest.substr(0, end);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.emplace_back(coding);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Without chunked last the body has no end but the connection's.
  if (codings.empty() || codings.back() != "chunked") {
    return Refusal{400, "the transfer coding does not end in chunked"};
  }
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) {
    return Refusal{400, "chunked is applied more than once"};
  }
  // Chunked last, but after other codings or in a form the library does not
  // take for chunked: a framing this server does not implement.
  return Refusal{501, "transfer codings other than chunked alone are not supported"};
}

// The methods whose body the library reads whatever the request says of it;
// with neither a length nor a transfer coding it reads to the end of the
// stream.
bool body_is_always_read(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
}

// Why the end of a request's body cannot be known one way only, if it cannot.
// Decided on the head alone, before the library reads any of the body.
std::optional<Refusal> framing_refusal(const httplib::Request& req) {
  // The library keeps whitespace before the colon in the name, so
  // "Transfer-Encoding : gzip" would not count here as the coding it names
  // elsewhere. A folded line with a colon in it lands here too, its name led
  // by the fold's whitespace.
  for (const auto& field : req.headers) {
    if (field.first.find_first_of(" \t") != std::string::npos) return Refusal{400, "whitespace in a field name"};
  }
  const bool length = req.has_header("Content-Length");
  const bool coded = req.has_header("Transfer-Encoding");
  // The library reads a length that is not a number as none, and takes the
  // first of several: the bytes it leaves are read as the next request.
  if (req.get_header_value_count("Content-Length") > 1) return Refusal{400, "more than one Content-Length"};
  const std::string value = req.get_header_value("Content-Length");  // empty without the field
  if (length && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)) {
    return Refusal{400, "a Content-Length that is not a number"};
  }
  // A body that the library does not read stays in the stream and is read as
  // the next request: on other methods it reads none, and on DELETE only one
  // with a length.
  const bool nonzero_length = value.find_first_not_of('0') != std::string::npos;
  if (!body_is_always_read(req.method) && (coded || (nonzero_length && req.method != "DELETE"))) {
    return Refusal{400, "a body on a request whose body is not read"};
  }
  // With both, the library frames the body by the coding, and what follows the
  // last chunk becomes the next request; a reader going by the length takes
  // it for body.
  if (length && coded) return Refusal{400, "both Content-Length and Transfer-Encoding"};
  if (coded) return transfer_coding_refusal(req);
  // The library drops a field with an empty value and a line without a colon,
  // so an empty or folded Transfer-Encoding comes to this as well.
  if (!length && body_is_always_read(req.method)) {
    return Refusal{411, "neither Content-Length nor Transfer-Encoding"};
  }
  return std::nullopt;
}

struct Grant {
  std::string challenge, redirect, device, platform;
  Clock::time_point issued;
};

struct IssuedCode {
  Grant grant;
  bool used = false;
};

struct Device {
  std::string id, label, platform;
  bool revoked = false;
};

void push_capped(std::deque<json>& records, json record, Clock::time_point started) {
  // When it happened, so a test can tell how soon one call followed another.
  record["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  records.push_back(std::move(record));
  if (records.size() > RECORD_LIMIT) records.pop_front();
}

json json_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    const std::string value = req.get_header_value("Cookie", i);
    std::string_view rest = value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

// The review page fetching itself to keep its counts current.
bool is_review_refresh(const httplib::Request& req) {
  return req.path == STANDALONE_PATH && req.has_header(std::string(REVIEW_REFRESH_HEADER).c_str());
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void reply_html(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/html; charset=utf-8");
}

// A connection's byte stream for the HTTP library, with what the library
// itself does not bound: it reads a request line or header line whole into
// memory however long it is, and its read time-out restarts with every byte,
// so a client sending one byte a second holds a worker for ever. Here each
// request has a byte budget and a deadline; past either, reading fails and the
// connection is dropped.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // The next request starts: a fresh budget and deadline.
  void start_request(std::size_t budget, Clock::time_point deadline) {
    budget_ = budget;
    deadline_ = deadline;
  }

  // Whether a read was refused for the budget or the deadline: the rest of
  // that request is still on its way, so the connection cannot go on.
  bool cut_off() const { return cut_off_; }

  // Waits for the first byte of a request while the connection is idle.
  bool wait_for_request(std::chrono::milliseconds idle_limit, const std::atomic<socket_t>& listening) const {
    if (buffered() > 0) return true;
    const auto until = Clock::now() + idle_limit;
    // In short slices, so a server that stops does not wait for idle clients.
    while (listening != INVALID_SOCKET) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      int ready = wait(POLLIN, std::min(left, std::chrono::milliseconds(50)));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  bool is_readable() const override {
    if (buffered() > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    return wait(POLLIN, std::min(left, read_timeout_)) > 0;
  }

  bool is_writable() const override { return wait(POLLOUT, write_timeout_) > 0; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (budget_ == 0) {
      cut_off_ = true;
      return -1;
    }
    size = std::min(size, budget_);
    if (buffered() == 0) {
      if (!is_readable()) {
        if (Clock::now() >= deadline_) cut_off_ = true;
        return -1;
      }
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  // 1 when ready, 0 on time-out, -1 on error or hang-up without data.
  int wait(short events, std::chrono::milliseconds limit) const {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    return (p.revents & events) ? 1 : -1;
  }

  void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (query(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  int fd_;
  std::chrono::milliseconds read_timeout_, write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  std::size_t budget_ = 0;
  Clock::time_point deadline_{};
  bool cut_off_ = false;
};

// The HTTP library's server with its connections served through
// BoundedStream; everything else (parsing, routing, replies) is the library's.
class GuardedServer final : public httplib::Server {
 public:
  std::chrono::milliseconds request_time_limit{10'000};

  // The library listens with a backlog of 5: a burst of connections (a web
  // view opens several at once) overflows it and each one past it waits a
  // second or more for the client's SYN to be sent again. Linux takes a
  // second listen() on a listening socket as a new backlog.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::milliseconds, std::chrono::seconds, std::chrono::microseconds;
    auto span = [](time_t sec, time_t usec) {
      return std::chrono::duration_cast<milliseconds>(seconds(sec) + microseconds(usec));
    };
    BoundedStream stream(sock, span(read_timeout_sec_, read_timeout_usec_),
                         span(write_timeout_sec_, write_timeout_usec_));
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(seconds(keep_alive_timeout_sec_), svr_sock_)) break;
      stream.start_request(HEAD_LIMIT + payload_max_length_, Clock::now() + request_time_limit);
      bool closed = false;
      close_after_reply = false;
      served = process_request(stream, /*close_connection=*/left == 1, closed, nullptr);
      if (!served || closed || stream.cut_off() || close_after_reply) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }
};

}  // namespace

struct DevBackend::Impl {
  Options options;
  const Clock::time_point started = Clock::now();
  GuardedServer server;
  std::thread thread;
  std::uint16_t bound_port = 0;

  std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;

  // Everything below is guarded by `mutex`.
  std::map<std::string, Grant> consents;        // by consent id
  std::map<std::string, IssuedCode> codes;      // by fingerprint of the code
  std::map<std::string, std::size_t> tokens;    // fingerprint of a device token -> device
  std::map<std::string, std::size_t> sessions;  // fingerprint of a session id -> device
  std::vector<Device> devices;
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::string> attention_version;
  std::optional<int> fail_status;
  double stall_seconds = 0;
  std::deque<json> authorize_requests, register_calls, attention_calls, page_views;
  std::uint64_t attention_call_count = 0;
  std::uint64_t consents_approved = 0;

  explicit Impl(Options o) : options(std::move(o)) { install_routes(); }

  bool expired(const Grant& grant) const { return Clock::now() - grant.issued > options.code_lifetime; }

  void prune_locked() {
    std::erase_if(consents, [&](const auto& entry) { return expired(entry.second); });
    std::erase_if(codes, [&](const auto& entry) { return entry.second.used || expired(entry.second.grant); });
    while (consents.size() >= PENDING_LIMIT) {
      auto oldest = consents.begin();
      for (auto it = consents.begin(); it != consents.end(); ++it) {
        if (it->second.issued < oldest->second.issued) oldest = it;
      }
      consents.erase(oldest);
    }
  }

  std::optional<std::size_t> device_of_token(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!std::string_view(value).starts_with(scheme) || value.size() == scheme.size()) return std::nullopt;
    auto it = tokens.find(fingerprint(std::string_view(value).substr(scheme.size())));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::size_t> device_of_session(const httplib::Request& req) {
    auto cookie = cookie_value(req, SESSION_COOKIE);
    if (!cookie) return std::nullopt;
    auto it = sessions.find(fingerprint(*cookie));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }

  void record_page_view_locked(const httplib::Request& req, bool has_session) {
    push_capped(page_views,
                {{"path", req.path}, {"session", has_session}, {"user_agent", req.get_header_value("User-Agent")}},
                started);
  }

  // GET authorize: the consent page.
  void authorize(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    std::optional<std::string> refusal;
    for (const char* key : {"challenge", "redirect", "device", "platform"}) {
      if (!req.has_param(key)) {
        refusal = std::string("missing query parameter: ") + key;
        break;
      }
    }
    const std::string challenge = req.get_param_value("challenge");
    const std::string redirect = req.get_param_value("redirect");
    const std::string device = req.get_param_value("device");
    const std::string platform = req.get_param_value("platform");
    if (!refusal && !loopback_redirect_port(redirect)) refusal = "the redirect must be http://127.0.0.1:<port>/cb";
    if (!refusal && !is_s256_challenge(challenge)) {
      refusal = "the challenge must be an S256 PKCE challenge (43 base64url characters)";
    }
    if (!refusal && device.empty()) refusal = "the device label is empty";

    std::lock_guard lock(mutex);
    push_capped(authorize_requests,
                {{"device", device}, {"platform", platform}, {"accepted", !refusal}, {"reason", json_or_null(refusal)}},
                started);
    if (refusal) {
      request_note = "refused: " + *refusal;
      reply_html(res, 400, error_page("Sign-in request refused", *refusal));
      return;
    }
    prune_locked();
    std::string id = random_token(24);
    consents.emplace(id, Grant{challenge, redirect, device, platform, Clock::now()});
    reply_html(res, 200, consent_page(device, platform, id));
  }

  // POST approve: the user's consent; sends the browser back to the program.
  void approve(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    std::lock_guard lock(mutex);
    auto it = consents.find(req.get_param_value("consent"));
    if (it == consents.end() || expired(it->second)) {
      if (it != consents.end()) consents.erase(it);
      request_note = "refused: unknown or expired consent";
      reply_html(res, 400, error_page("This approval has expired", "Start the sign-in again from MORVEK Solvane."));
      return;
    }
    Grant grant = std::move(it->second);
    consents.erase(it);
    prune_locked();
    std::string code = random_token(32);
    std::string location = grant.redirect + "?code=" + code;
    request_note = "approved for device '" + grant.device + "'";
    grant.issued = Clock::now();
    codes.emplace(fingerprint(code), IssuedCode{std::move(grant), false});
    ++consents_approved;
    res.status = 303;
    res.set_header("Location", location);
    res.set_content(returning_page(location), "text/html; charset=utf-8");
  }

  void framework(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    record_page_view_locked(req, device_of_session(req).has_value());
    reply_html(res, 200, framework_page());
  }

  void standalone(const httplib::Request& req, httplib::Response& res) {
    ReviewView view;
    {
      std::lock_guard lock(mutex);
      auto device = device_of_session(req);
      if (!is_review_refresh(req)) record_page_view_locked(req, device.has_value());
      view.counts = counts;
      view.attention_version = attention_version;
      if (device) view.session_device = devices[*device].label;
    }
    reply_html(res, 200, standalone_page(view));
  }

  void register_device(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    auto code = text("code");
    auto verifier = text("code_verifier");
    auto device = text("device");
    auto platform = text("platform");

    std::lock_guard lock(mutex);
    json record = {{"device", json_or_null(device)},
                   {"platform", json_or_null(platform)},
                   {"origin", json_or_null(header(req, "Origin"))},
                   {"user_agent", req.get_header_value("User-Agent")},
                   {"code", nullptr},
                   {"verifier_matched", nullptr},
                   {"success", false},
                   {"device_id", nullptr}};
    auto refuse = [&](int status, std::string message) {
      request_note = "refused: " + message;
      record["message"] = message;
      push_capped(register_calls, std::move(record), started);
      reply_json(res, status, {{"success", false}, {"message", std::move(message)}});
    };

    if (!code || !verifier || !device || !platform) {
      return refuse(400, "the request must be a JSON object with the texts code, code_verifier, device and platform");
    }
    auto it = codes.find(fingerprint(*code));
    if (it == codes.end()) {
      record["code"] = "unknown";
      return refuse(400, "unknown authorization code");
    }
    IssuedCode& issued = it->second;
    if (issued.used) {
      record["code"] = "used";
      return refuse(400, "authorization code already used");
    }
    if (expired(issued.grant)) {
      record["code"] = "expired";
      codes.erase(it);
      return refuse(400, "authorization code expired");
    }
    record["code"] = "valid";
    // Any redemption spends the code, so a wrong verifier cannot be retried.
    issued.used = true;
    const Grant grant = issued.grant;
    bool matched = is_pkce_verifier(*verifier) && same_secret(pkce_s256(*verifier), grant.challenge);
    record["verifier_matched"] = matched;
    if (!matched) return refuse(400, "code verifier does not match the challenge");
    if (*device != grant.device || *platform != grant.platform) {
      return refuse(400, "device or platform differs from the approved request");
    }

    std::size_t index = devices.size();
    devices.push_back(Device{"device-" + std::to_string(index + 1), grant.device, grant.platform, false});
    std::string token = random_token(32);
    std::string session = random_token(32);
    tokens.emplace(fingerprint(token), index);
    sessions.emplace(fingerprint(session), index);
    record["success"] = true;
    record["message"] = "device registered";
    record["device_id"] = devices[index].id;
    push_capped(register_calls, std::move(record), started);
    request_note = "registered " + devices[index].id + " '" + grant.device + "'";
    res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + session + "; Path=/; Max-Age=" +
                                     std::string(SESSION_LIFETIME_SECONDS) + "; HttpOnly; SameSite=Lax");
    reply_json(res, 200, {{"success", true}, {"device_token", token}, {"message", "device registered"}});
  }

  void attention(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    if (stall_seconds > 0) {
      request_note = "stalled";
      auto until =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall_seconds));
      stop_signal.wait_until(lock, until, [&] { return stopping; });
      if (stopping) {
        reply_json(res, 503, {{"error", "shutting down"}});
        return;
      }
    }
    ++attention_call_count;
    auto device = device_of_token(req);
    bool accepted = device && !devices[*device].revoked;
    json record = {{"device_id", device ? json(devices[*device].id) : json(nullptr)}};
    if (fail_status) {
      request_note = "simulated failure";
      reply_json(res, *fail_status, {{"error", "simulated failure"}});
    } else if (!accepted) {
      request_note = device ? "revoked token" : "unknown token";
      res.set_header("WWW-Authenticate", "Bearer");
      reply_json(res, 401, {{"error", "unauthorized"}});
    } else {
      request_note = devices[*device].id;
      reply_json(res, 200, {{"counts", counts}, {"attention_version", json_or_null(attention_version)}});
    }
    record["status"] = res.status;
    push_capped(attention_calls, std::move(record), started);
  }

  json snapshot_locked() const {
    json device_list = json::array();
    for (const auto& d : devices) {
      device_list.push_back({{"id", d.id}, {"device", d.label}, {"platform", d.platform}, {"revoked", d.revoked}});
    }
    auto list = [](const std::deque<json>& records) { return json(std::vector<json>(records.begin(), records.end())); };
    return {{"counts", counts},
            {"attention_version", json_or_null(attention_version)},
            {"fail_status", fail_status ? json(*fail_status) : json(nullptr)},
            {"stall_seconds", stall_seconds},
            {"devices", device_list},
            {"authorize_requests", list(authorize_requests)},
            {"consents_approved", consents_approved},
            {"register_calls", list(register_calls)},
            {"attention_call_count", attention_call_count},
            {"attention_calls", list(attention_calls)},
            {"page_views", list(page_views)}};
  }

  // Checks the whole change before applying any of it.
  std::optional<std::string> apply_locked(const json& change) {
    if (!change.is_object()) return "the body must be a JSON object";
    for (const auto& [key, value] : change.items()) {
      if (key == "counts") {
        if (!value.is_object()) return "counts must be an object";
        for (const auto& [name, count] : value.items()) {
          if (!count.is_number_unsigned()) return "counts." + name + " must be an integer from 0 to 2^64-1";
        }
      } else if (key == "attention_version") {
        if (!value.is_string() && !value.is_null()) return "attention_version must be a string or null";
      } else if (key == "fail_status") {
        if (!value.is_null() &&
            !(value.is_number_integer() && value.get<long long>() >= 400 && value.get<long long>() <= 599)) {
          return "fail_status must be null or an HTTP status from 400 to 599";
        }
      } else if (key == "stall_seconds") {
        if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > MAX_STALL_SECONDS) {
          return "stall_seconds must be a number from 0 to 3600";
        }
      } else if (key == "revoke") {
        if (!value.is_string()) return "revoke must be a device id or \"*\"";
        auto id = value.get<std::string>();
        if (id != "*" && std::none_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; })) {
          return "unknown device: " + id;
        }
      } else {
        return "unknown key: " + key;
      }
    }
    std::vector<std::string> notes;
    if (change.contains("counts")) counts = change["counts"].get<std::map<std::string, std::uint64_t>>();
    if (change.contains("attention_version")) {
      const auto& v = change["attention_version"];
      attention_version = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
    }
    if (change.contains("fail_status")) {
      const auto& v = change["fail_status"];
      fail_status = v.is_null() ? std::nullopt : std::optional(v.get<int>());
    }
    if (change.contains("stall_seconds")) stall_seconds = change["stall_seconds"].get<double>();
    if (change.contains("revoke")) {
      auto id = change["revoke"].get<std::string>();
      for (auto& d : devices) {
        if (id == "*" || d.id == id) d.revoked = true;
      }
      notes.push_back("revoked " + id);
    }
    for (const auto& [key, value] : change.items()) {
      if (key != "revoke") notes.push_back(key + "=" + value.dump());
    }
    for (std::size_t i = 0; i < notes.size(); ++i) request_note += (i ? ", " : "") + notes[i];
    return std::nullopt;
  }

  // Only tools on this machine may drive the admin path; a request that names
  // an Origin comes from a web page, whichever machine it runs on.
  bool admin_allowed(const httplib::Request& req, httplib::Response& res) {
    if (is_loopback_peer(req.remote_addr) && !req.has_header("Origin")) return true;
    request_note = "refused: not a local tool";
    reply_json(res, 403, {{"error", "the admin path serves local tools only"}});
    return false;
  }

  void admin_get(const httplib::Request& req, httplib::Response& res) {
    if (!admin_allowed(req, res)) return;
    std::lock_guard lock(mutex);
    reply_json(res, 200, snapshot_locked());
  }

  void admin_post(const httplib::Request& req, httplib::Response& res) {
    if (!admin_allowed(req, res)) return;
    json change = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    std::lock_guard lock(mutex);
    if (change.is_discarded()) {
      request_note = "refused: body is not JSON";
      return reply_json(res, 400, {{"error", "the body is not JSON"}});
    }
    if (auto error = apply_locked(change)) {
      request_note = "refused: " + *error;
      return reply_json(res, 400, {{"error", *error}});
    }
    reply_json(res, 200, snapshot_locked());
  }

  void install_routes() {
    auto route = [this](void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); };
    };
    server.Get(std::string(AUTHORIZE_PATH), route(&Impl::authorize));
    server.Post(std::string(APPROVE_PATH), route(&Impl::approve));
    server.Get(std::string(FRAMEWORK_PATH), route(&Impl::framework));
    server.Post(std::string(REGISTER_PATH), route(&Impl::register_device));
    server.Get(std::string(STANDALONE_PATH), route(&Impl::standalone));
    server.Get(std::string(ATTENTION_PATH), route(&Impl::attention));
    server.Get(std::string(ADMIN_STATE_PATH), route(&Impl::admin_get));
    server.Post(std::string(ADMIN_STATE_PATH), route(&Impl::admin_post));

    // Refused before the library reads (and inflates) the body.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      auto refuse = [&](int status, std::string_view note, std::string_view message) {
        request_note = "refused: " + std::string(note);
        close_after_reply = true;
        res.status = status;
        res.set_header("Connection", "close");
        res.set_content(std::string(message), "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      };
      if (auto refusal = framing_refusal(req)) return refuse(refusal->status, refusal->reason, refusal->reason);
      if (has_encoded_body(req)) {
        return refuse(415, "encoded request body", "request bodies in a content coding are not accepted");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      res.set_content(error_page("Not available", "The development backend has nothing at this address."),
                      "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        request_note = std::string("internal error: ") + e.what();
      } catch (...) {
        request_note = "internal error";
      }
      res.status = 500;
      res.set_content("internal error", "text/plain");
    });
    // One line per request: method, path without its query (the query of the
    // authorize page carries the challenge), status, and the handler's note.
    // The review page's own refreshes would drown the rest and are left out.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (is_review_refresh(req) && res.status == 200) {
        request_note.clear();
        return;
      }
      if (req.method.empty()) {
        // Nothing of the request could be read: too long, too slow or not HTTP.
        logf(TAG, "unreadable request {}", res.status);
      } else if (request_note.empty()) {
        logf(TAG, "{} {} {}", req.method, req.path, res.status);
      } else {
        logf(TAG, "{} {} {} {}", req.method, req.path, res.status, request_note);
      }
      request_note.clear();
    });
    // Idle keep-alive connections are let go after this long.
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(std::chrono::seconds(5));
    server.set_write_timeout(std::chrono::seconds(5));
    server.set_payload_max_length(PAYLOAD_LIMIT);
    server.request_time_limit = options.request_time_limit;
    server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    // The library's default shares the port (SO_REUSEPORT), so a second
    // backend would "listen" beside the first and get half of its requests.
    // SO_REUSEADDR alone still lets a restart bind while old connections of
    // the previous run linger in TIME_WAIT.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
};

DevBackend::DevBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevBackend::~DevBackend() { stop(); }

std::expected<std::uint16_t, std::string> DevBackend::start() {
  Impl& s = *impl_;
  if (s.thread.joinable()) return s.bound_port;
  errno = 0;
  int port = s.options.port == 0 ? s.server.bind_to_any_port(s.options.host)
                                 : (s.server.bind_to_port(s.options.host, s.options.port) ? s.options.port : -1);
  if (port <= 0) {
    std::string reason = errno == EADDRINUSE ? "the port is already in use (another development backend, or "
                                               "another program, listens there)"
                         : errno != 0        ? std::strerror(errno)
                                             : "bind failed";
    return std::unexpected("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) + ": " + reason);
  }
  s.bound_port = static_cast<std::uint16_t>(port);
  s.server.widen_backlog();
  s.thread = std::thread([&s] {
    s.server.listen_after_bind();
    bool expected_end;
    {
      std::lock_guard lock(s.mutex);
      expected_end = s.stopping;
    }
    if (!expected_end && s.options.on_unexpected_stop) s.options.on_unexpected_stop();
  });
  // stop() only reaches a server that has entered its accept loop.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!s.server.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.server.is_running()) {
    stop();
    return std::unexpected("the server did not start serving on port " + std::to_string(port));
  }
  return s.bound_port;
}

void DevBackend::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.stop_signal.notify_all();
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

std::uint16_t DevBackend::port() const { return impl_->bound_port; }

}  // namespace solvane::devbackend
