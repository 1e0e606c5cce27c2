// The loopback listener of the browser sign-in.
//
// It reads each request head itself and hands on the target exactly as sent:
// the sign-in alone judges a request, so nothing here may turn away a
// callback that a browser was right to send (a '?' inside the code, every
// cookie of 127.0.0.1 in one header, another method or version).
//
// One thread serves every connection through Asio, so a connection that
// idles costs a descriptor and a timer, not a thread. A head is read up to a
// cap, so memory stays bounded whatever a client sends. Nothing is refused at
// accept: when too many connections are open, the oldest one that has not
// yet sent its head is closed to make room, so local clients that connect
// and idle can never keep the browser's callback out.
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/services.hpp"
#include "shell/request_head.hpp"

namespace solvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections open at once before the oldest one still sending its head is
// closed. Far above what a browser opens; low enough that a flood of idle
// connections cannot take the descriptors the rest of the program needs.
constexpr std::size_t kMaxConnections = 256;
// From accept to a complete head. Covers a browser that opens a connection
// early and sends its request later.
constexpr std::chrono::seconds kHeadWait{30};
// How long a request waits for the consumer's answer. The sign-in answers at
// once; this only bounds a consumer that never does.
constexpr std::chrono::seconds kAnswerWait{30};
// How long an answer may take to leave; it is small and the peer is local.
constexpr std::chrono::seconds kWriteWait{2};
// What one read takes from a socket.
constexpr std::size_t kReadChunk = 16 * 1024;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Every answer closes its connection: one request per connection.
std::string render_answer(int status, const Headers& headers, std::string_view body, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  if (!head_only) out += body;
  return out;
}

struct Connection;

// A request handed to the consumer. The first answer wins: the consumer's,
// the answer wait's 503 or the close's 503.
struct Pending {
  std::string target;
  bool head_only = false;  // a HEAD request: the answer carries no body
  std::atomic<bool> answered{false};
  std::weak_ptr<Connection> connection;
};

struct Connection {
  enum class Phase { reading, waiting, writing, closed };

  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  tcp::socket socket;
  asio::steady_timer timer;
  Phase phase = Phase::reading;
  shell::RequestHeadReader head;
  std::shared_ptr<Pending> pending;
  std::string answer;
  std::list<std::shared_ptr<Connection>>::iterator place;
};

// Everything the listener's thread works on. The requests handed out keep it
// alive, so an answer given after the listener is gone finds it closed.
class Server {
 public:
  Server() : work_(asio::make_work_guard(io_)), acceptor_(io_), scratch_(kReadChunk) {}

  asio::io_context& io() { return io_; }

  // `fd` is listening, non-blocking and close-on-exec.
  shell::Status adopt(int fd, const tcp& protocol) {
    std::error_code ec;
    acceptor_.assign(protocol, fd, ec);
    if (ec) return shell::fail("listen failed: " + ec.message());
    protocol_ = protocol;
    asio::post(io_, [this] { accept_one(); });
    return {};
  }

  // Any thread.
  void respond(const std::shared_ptr<Pending>& p, int status, const Headers& headers, std::string body) {
    std::string bytes = render_answer(status, headers, body, p->head_only);
    std::lock_guard lock(mu_);
    // Once closed, the close has answered every request left.
    if (closed_ || p->answered.exchange(true)) return;
    asio::post(io_, [this, p, bytes = std::move(bytes)]() mutable {
      if (auto c = p->connection.lock(); c && c->phase == Connection::Phase::waiting) write(c, std::move(bytes));
    });
  }

  // The consumer's thread.
  shell::Expected<std::optional<std::shared_ptr<Pending>>> next(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || failure_.has_value() || closed_; };
    if (timeout > std::chrono::nanoseconds::zero()) {
      // A very long timeout must not overflow the clock.
      auto capped = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
      cv_.wait_for(lock, capped, ready);
    }
    if (!queue_.empty()) {
      auto p = std::move(queue_.front());
      queue_.pop_front();
      return std::optional(std::move(p));
    }
    if (failure_) return shell::fail(*failure_);
    if (closed_) return shell::fail("loopback listener is closed");
    return std::optional<std::shared_ptr<Pending>>();
  }

  // The listener's destructor; the thread ends once every answer is out.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
      asio::post(io_, [this] { close_all(); });
    }
    cv_.notify_all();
  }

 private:
  using Phase = Connection::Phase;

  // Asio accepts without close-on-exec, and setting it afterwards leaves a
  // moment in which a program that the desktop starts (the browser itself,
  // say) inherits the connection: each connection is taken with accept4
  // instead, once the acceptor is readable.
  void accept_next() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](std::error_code ec) {
      if (!acceptor_.is_open()) return;
      if (ec) return fail_accept(ec.message());
      accept_one();
    });
  }

  // Readiness is reported on edges: only a wait started right after the
  // backlog was found empty is sure to be woken, so the first accept and
  // every retry start here rather than with a wait.
  void accept_one() {
    if (!acceptor_.is_open()) return;
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(io_);
      std::error_code ec;
      socket.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);  // the reactor could not take it: drop this connection only
      } else {
        if (connections_.size() >= kMaxConnections) evict_oldest_reading();
        start(std::move(socket));
      }
      asio::post(io_, [this] { accept_one(); });
      return;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return accept_next();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: make room at the cost of an idle
      // connection; with none to close, pause rather than spin while the
      // connection waits in the backlog.
      if (evict_oldest_reading()) {
        asio::post(io_, [this] { accept_one(); });
      } else {
        pause_.expires_after(std::chrono::milliseconds(100));
        pause_.async_wait([this](std::error_code e) {
          if (!e) accept_one();
        });
      }
      return;
    }
    if (err == ECONNABORTED || err == EPROTO || err == EINTR || err == EPERM) {
      asio::post(io_, [this] { accept_one(); });
      return;
    }
    fail_accept(std::strerror(err));
  }

  void fail_accept(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      failure_ = "accept failed: " + text;
    }
    cv_.notify_all();
  }

  bool evict_oldest_reading() {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if ((*it)->phase == Phase::reading) {
        auto c = *it;  // finish() erases it from the list
        finish(c);
        return true;
      }
    }
    return false;
  }

  void start(tcp::socket socket) {
    auto c = std::make_shared<Connection>(std::move(socket));
    c->place = connections_.insert(connections_.end(), c);
    std::error_code ec;
    c->socket.non_blocking(true, ec);
    arm(c, kHeadWait);
    await_bytes(c);
  }

  void await_bytes(const std::shared_ptr<Connection>& c) {
    c->socket.async_wait(tcp::socket::wait_read, [this, c](std::error_code ec) {
      if (c->phase != Phase::reading) return;
      if (ec) return finish(c);
      read_available(c);
    });
  }

  void read_available(const std::shared_ptr<Connection>& c) {
    for (;;) {
      std::error_code ec;
      std::size_t n = c->socket.read_some(asio::buffer(scratch_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return await_bytes(c);
      if (ec) return finish(c);  // the client left before its head was complete
      switch (c->head.feed(std::string_view(scratch_.data(), n))) {
        case shell::RequestHeadReader::Progress::incomplete:
          continue;
        case shell::RequestHeadReader::Progress::complete:
          return hand_over(c);
        case shell::RequestHeadReader::Progress::line_too_long:
          return refuse(c, 414);
        case shell::RequestHeadReader::Progress::fields_too_long:
          return refuse(c, 431);
      }
    }
  }

  void hand_over(const std::shared_ptr<Connection>& c) {
    auto p = std::make_shared<Pending>();
    p->target = c->head.target();
    p->head_only = c->head.method() == "HEAD";
    p->connection = c;
    c->pending = p;
    c->head = {};
    c->phase = Phase::waiting;
    arm(c, kAnswerWait);
    queue(std::move(p));
  }

  // A head over the cap is answered here and now, and the connection closed.
  // The consumer still hears of the request, by its path alone: without its
  // query a request can never be taken for the callback, however its target
  // began.
  void refuse(const std::shared_ptr<Connection>& c, int status) {
    auto p = std::make_shared<Pending>();
    std::string_view target = c->head.target();
    p->target = target.substr(0, target.find('?'));
    p->answered = true;
    queue(std::move(p));
    write(c, render_answer(status, {}, {}, c->head.method() == "HEAD"));
  }

  void queue(std::shared_ptr<Pending> p) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(p));
    }
    cv_.notify_all();
  }

  void write(const std::shared_ptr<Connection>& c, std::string bytes) {
    c->phase = Phase::writing;
    c->head = {};
    c->answer = std::move(bytes);
    arm(c, kWriteWait);
    asio::async_write(c->socket, asio::buffer(c->answer), [this, c](std::error_code, std::size_t) {
      if (c->phase != Phase::writing) return;
      // Closing with unread bytes would reset the connection and could cost
      // the client the answer it has not read yet: take what has arrived.
      for (int i = 0; i < 4; ++i) {
        std::error_code ec;
        if (c->socket.read_some(asio::buffer(scratch_), ec) == 0 || ec) break;
      }
      finish(c);
    });
  }

  // Re-arming cancels the previous wait; a wait that had already expired
  // finds the new expiry in the future and does nothing.
  void arm(const std::shared_ptr<Connection>& c, Clock::duration within) {
    c->timer.expires_after(within);
    c->timer.async_wait([this, c](std::error_code ec) {
      if (ec || c->phase == Phase::closed || c->timer.expiry() > Clock::now()) return;
      if (c->phase == Phase::waiting) {
        if (!c->pending->answered.exchange(true)) write(c, render_answer(503, {}, {}, c->pending->head_only));
        return;
      }
      finish(c);
    });
  }

  void finish(const std::shared_ptr<Connection>& c) {
    if (c->phase == Phase::closed) return;
    c->phase = Phase::closed;
    std::error_code ec;
    c->timer.cancel();
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->head = {};
    c->answer.clear();
    connections_.erase(c->place);
  }

  void close_all() {
    std::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto c = *it++;
      if (c->phase == Phase::reading) {
        finish(c);
      } else if (c->phase == Phase::waiting && !c->pending->answered.exchange(true)) {
        write(c, render_answer(503, {}, {}, c->pending->head_only));
      }
    }
    // The answers still leaving end within their write wait, then run() returns.
    work_.reset();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();  // of the acceptor, for the sockets it accepts
  asio::steady_timer pause_{io_};
  std::vector<char> scratch_;
  std::list<std::shared_ptr<Connection>> connections_;  // oldest first

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::optional<std::string> failure_;  // the accept loop's fatal error
  bool closed_ = false;
};

class QueuedRequest : public shell::LoopbackRequest {
 public:
  QueuedRequest(std::shared_ptr<Server> server, std::shared_ptr<Pending> p)
      : server_(std::move(server)), p_(std::move(p)) {}
  // Unanswered requests are not left hanging in the browser.
  ~QueuedRequest() override { server_->respond(p_, 500, {}, {}); }
  const std::string& target() const override { return p_->target; }
  void respond(int status, const Headers& headers, std::string body) override {
    server_->respond(p_, status, headers, std::move(body));
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<Pending> p_;
};

class AsioLoopbackListener : public shell::LoopbackListener {
 public:
  AsioLoopbackListener(std::shared_ptr<Server> server, std::uint16_t port)
      : server_(std::move(server)), port_(port), thread_([s = server_] { s->io().run(); }) {}

  ~AsioLoopbackListener() override {
    server_->close();
    thread_.join();
  }

  std::uint16_t port() const override { return port_; }

  shell::Expected<std::optional<std::unique_ptr<shell::LoopbackRequest>>> next_request(
      std::chrono::nanoseconds timeout) override {
    auto next = server_->next(timeout);
    if (!next) return shell::fail(next.error());
    if (!*next) return std::optional<std::unique_ptr<shell::LoopbackRequest>>();
    return std::optional<std::unique_ptr<shell::LoopbackRequest>>(
        std::make_unique<QueuedRequest>(server_, std::move(**next)));
  }

 private:
  std::shared_ptr<Server> server_;
  std::uint16_t port_;
  std::thread thread_;
};

// "host:port" with an optional IPv6 host in brackets.
shell::Expected<std::pair<std::string, std::string>> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return shell::fail("address has no port: " + std::string(address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return shell::fail("address is incomplete: " + std::string(address));
  return std::pair{host, port};
}

class AsioLoopbackFactory : public shell::LoopbackServerFactory {
 public:
  shell::Expected<std::unique_ptr<shell::LoopbackListener>> bind(std::string_view address) override {
    auto parts = split_address(address);
    if (!parts) return shell::fail(parts.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found); rc != 0)
      return shell::fail("cannot resolve " + std::string(address) + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    std::string last_error = "no usable address for " + std::string(address);
    for (auto* ai = found; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last_error = errno_text("socket failed", errno);
        continue;
      }
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        last_error = errno_text("bind failed", errno);
        ::close(fd);
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      std::uint16_t port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      auto server = std::make_shared<Server>();
      if (auto adopted = server->adopt(fd, ai->ai_family == AF_INET6 ? tcp::v6() : tcp::v4()); !adopted) {
        ::close(fd);
        return shell::fail(adopted.error());
      }
      return std::unique_ptr<shell::LoopbackListener>(std::make_unique<AsioLoopbackListener>(std::move(server), port));
    }
    return shell::fail(last_error);
  }
};

}  // namespace

std::shared_ptr<shell::LoopbackServerFactory> make_loopback_factory() {
  return std::make_shared<AsioLoopbackFactory>();
}

}  // namespace solvane::platform
