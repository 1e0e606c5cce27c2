// The loopback listener of the browser sign-in, on cpp-httplib.
//
// httplib's own listen loop serves connections from a fixed thread pool whose
// reads cannot be interrupted: a few silent or trickling clients would hold
// every thread and keep the browser's real callback waiting, and closing the
// server would wait for them. So this file runs its own accept loop, gives
// each connection a thread of its own (up to a cap), and reads through a
// stream that gives up when the listener closes or the connection's time is
// up. httplib still parses each request and writes each response.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/services.hpp"

namespace solvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; more are closed on accept. A browser needs one
// or two; the rest of the room is for local clients that connect and idle.
constexpr std::size_t kMaxConnections = 128;
// Longest life of one connection, from accept to the end of its response.
// Covers a browser that opens a connection early and sends its request
// later; the listener's close interrupts it at any time.
constexpr std::chrono::seconds kConnectionLifetime{30};
// How long a response waits for the consumer to answer the request.
// The sign-in answers at once; this only bounds a consumer that never does.
constexpr std::chrono::seconds kAnswerWait{30};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A pipe whose read end becomes readable for good once the listener closes;
// every blocking poll of the listener also watches it.
class StopSignal {
 public:
  StopSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StopSignal() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void raise() {
    if (raised_.exchange(true)) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(fds_[1], &c, 1);
  }
  bool raised() const { return raised_.load(); }

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> raised_{false};
};

// Waits until `fd` is ready for `events`, `stop` is raised (when given) or
// the deadline passes. True only when `fd` is ready.
bool wait_ready(int fd, short events, const StopSignal* stop, Clock::time_point deadline) {
  for (;;) {
    if (stop && stop->raised()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents & (events | POLLHUP | POLLERR)) return true;
  }
}

// One accepted connection as httplib's Stream.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const StopSignal& stop, Clock::time_point deadline)
      : fd_(fd), stop_(stop), deadline_(deadline) {}

  bool is_readable() const override { return wait_ready(fd_, POLLIN, &stop_, deadline_); }
  // The answer is still written when the listener closes meanwhile (the
  // browser then gets its 503), but never for long.
  bool is_writable() const override {
    return wait_ready(fd_, POLLOUT, nullptr, std::min(deadline_, Clock::now() + std::chrono::seconds(2)));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = -1;
    if (query(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  const StopSignal& stop_;
  Clock::time_point deadline_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A received request waiting for the consumer's answer. The connection
// thread that received it waits on `answered`.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::string target;
  bool answered = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void answer(int s, std::vector<std::pair<std::string, std::string>> h, std::string b) {
    {
      std::lock_guard lock(mu);
      if (answered) return;
      answered = true;
      status = s;
      headers = std::move(h);
      body = std::move(b);
    }
    cv.notify_all();
  }
};

// State shared by the listener, its threads and the requests it handed out.
struct Shared {
  StopSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Pending>> queue;
  // Every request received and not yet answered, queued or handed out, so
  // that a close answers them all and no connection thread keeps waiting.
  std::vector<std::weak_ptr<Pending>> outstanding;
  std::optional<std::string> failure;  // the accept loop's fatal error
  bool closed = false;
};

class QueuedRequest : public shell::LoopbackRequest {
 public:
  explicit QueuedRequest(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
  // Unanswered requests are not left hanging in the browser.
  ~QueuedRequest() override { p_->answer(500, {}, {}); }
  const std::string& target() const override { return p_->target; }
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string body) override {
    p_->answer(status, headers, std::move(body));
  }

 private:
  std::shared_ptr<Pending> p_;
};

// httplib's request parser and response writer, driven one connection at a
// time from our own threads.
class RequestParser : public httplib::Server {
 public:
  explicit RequestParser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    // Every method and path reaches the consumer; it alone decides.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      hand_over(req, res);
      return HandlerResponse::Handled;
    });
  }

  void serve(ConnectionStream& stream) {
    bool closed = false;
    // One request per connection: the answer carries "Connection: close".
    process_request(stream, true, closed, nullptr);
  }

 private:
  void hand_over(const httplib::Request& req, httplib::Response& res) {
    auto p = std::make_shared<Pending>();
    p->target = req.target;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->closed) {
        res.status = 503;
        return;
      }
      shared_->queue.push_back(p);
      std::erase_if(shared_->outstanding, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
      shared_->outstanding.push_back(p);
    }
    shared_->cv.notify_all();

    std::unique_lock lock(p->mu);
    if (!p->cv.wait_for(lock, kAnswerWait, [&] { return p->answered; })) {
      p->answered = true;  // a late answer is dropped
      res.status = 503;
      return;
    }
    res.status = p->status;
    for (auto& [name, value] : p->headers) res.set_header(name.c_str(), value);
    res.body = std::move(p->body);
  }

  std::shared_ptr<Shared> shared_;
};

class HttplibLoopbackListener : public shell::LoopbackListener {
 public:
  HttplibLoopbackListener(std::shared_ptr<Shared> shared, int fd, std::uint16_t port)
      : shared_(std::move(shared)), parser_(shared_), listen_fd_(fd), port_(port) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttplibLoopbackListener() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
      shared_->queue.clear();
      for (auto& w : shared_->outstanding)
        if (auto p = w.lock()) p->answer(503, {}, {});
      shared_->outstanding.clear();
    }
    shared_->stop.raise();
    shared_->cv.notify_all();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(conn_mu_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const override { return port_; }

  shell::Expected<std::optional<std::unique_ptr<shell::LoopbackRequest>>> next_request(
      std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(shared_->mu);
    auto ready = [&] { return !shared_->queue.empty() || shared_->failure.has_value() || shared_->closed; };
    if (timeout > std::chrono::nanoseconds::zero()) {
      // A very long timeout must not overflow the clock.
      auto capped = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365));
      shared_->cv.wait_for(lock, capped, ready);
    }
    if (!shared_->queue.empty()) {
      auto p = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return std::optional<std::unique_ptr<shell::LoopbackRequest>>(std::make_unique<QueuedRequest>(std::move(p)));
    }
    if (shared_->failure) return shell::fail(*shared_->failure);
    if (shared_->closed) return shell::fail("loopback listener is closed");
    return std::optional<std::unique_ptr<shell::LoopbackRequest>>();
  }

 private:
  void accept_loop() {
    for (;;) {
      if (!wait_ready(listen_fd_, POLLIN, &shared_->stop, Clock::time_point::max())) break;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // The connection stays in the backlog and the socket keeps polling
          // ready: pause rather than spin until descriptors or memory free up.
          wait_ready(-1, POLLIN, &shared_->stop, Clock::now() + std::chrono::milliseconds(100));
          continue;
        }
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) continue;
        {
          std::lock_guard lock(shared_->mu);
          shared_->failure = errno_text("accept failed", err);
        }
        shared_->cv.notify_all();
        break;
      }
      reap_finished();
      std::lock_guard lock(conn_mu_);
      if (active_.load() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++active_;
      connections_.emplace_back([this, fd] {
        {
          ConnectionStream stream(fd, shared_->stop, Clock::now() + kConnectionLifetime);
          parser_.serve(stream);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::lock_guard l(conn_mu_);
        finished_.push_back(std::this_thread::get_id());
        --active_;
      });
    }
    // Closing the socket here closes the port before the listener is gone.
    ::close(listen_fd_);
  }

  // Joins the threads of connections that have ended, so a long wait with
  // many short connections does not pile up threads.
  void reap_finished() {
    std::list<std::thread> done;
    {
      std::lock_guard lock(conn_mu_);
      for (auto id : finished_) {
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it != connections_.end()) done.splice(done.end(), connections_, it);
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  std::shared_ptr<Shared> shared_;
  RequestParser parser_;
  int listen_fd_;
  std::uint16_t port_;
  std::thread accept_thread_;
  std::mutex conn_mu_;
  std::list<std::thread> connections_;
  std::vector<std::thread::id> finished_;
  std::atomic<std::size_t> active_{0};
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

class HttplibLoopbackFactory : public shell::LoopbackServerFactory {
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
      auto shared = std::make_shared<Shared>();
      if (!shared->stop.ok()) {
        last_error = errno_text("pipe failed", errno);
        ::close(fd);
        break;
      }
      auto listener = std::make_unique<HttplibLoopbackListener>(std::move(shared), fd, port);
      return std::unique_ptr<shell::LoopbackListener>(std::move(listener));
    }
    return shell::fail(last_error);
  }
};

}  // namespace

std::shared_ptr<shell::LoopbackServerFactory> make_httplib_loopback_factory() {
  return std::make_shared<HttplibLoopbackFactory>();
}

}  // namespace solvane::platform
