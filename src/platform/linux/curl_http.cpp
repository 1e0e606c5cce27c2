// The HTTP client on libcurl. One easy handle per client, driven through a
// multi handle of its own; both are kept for the client's life, so that the
// multi handle's connection cache carries connections from one request to
// the next. The proxy is the one the environment names (http_proxy,
// https_proxy, all_proxy, no_proxy), which libcurl reads for every transfer;
// TLS checks the peer against the system's CA store.
//
// Sensitive header values: libcurl prints no header unless verbose output is
// on, and it stays off here; over HTTP/2 the HPACK encoder (nghttp2) writes
// an Authorization field as never indexed, so it is kept out of the
// compression tables of both ends.
//
// A URL reaches libcurl only as the program's URL parser read it, and only
// with the scheme http or https: libcurl would otherwise guess "http://" for
// a text such as "localhost:5000/api" and send the Authorization header in
// clear text. Handing it the parser's own serialisation also leaves no room
// for the two parsers to read one text as two different hosts.
//
// Descriptors (see descriptors.hpp): a web process started while a transfer
// runs must hold none of the client's sockets. libcurl opens them without
// close-on-exec. The connections get it from their opening callback. The
// socket pair that wakes libcurl's transfer loop belongs to the multi handle:
// made when the handle is made, so it is marked then, before any transfer (an
// easy handle alone would make it inside its first transfer, where nothing
// could mark it in time). What else libcurl leaves open is marked after each
// transfer. Not covered: the threaded resolver's socket pair, which lives
// only while a name is looked up for a new connection; a web process started
// in that moment holds a copy of a pair that libcurl closes when the lookup
// ends.
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/descriptors.hpp"
#include "platform/linux/services.hpp"
#include "support/url.hpp"

namespace solvane::platform {

namespace {

using shell::Expected;
using shell::HttpHeader;
using shell::HttpResponse;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  }
  return true;
}

// Field values may hold visible bytes, blanks and tabs; a CR or LF would let
// a value end its own line and start a header of its own.
bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Expected<std::string> usable_url(const std::string& text) {
  auto url = parse_http_url(text);
  if (!url) return shell::fail("unusable URL: " + url.error());
  return std::move(url->href);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  // Set once the head of the final (non-1xx) response has been read.
  bool head_done = false;
  // Set when that head carried a status outside 2xx: the transfer ends
  // there, since nobody reads the body of such a reply, and a slow body
  // would hold back what the status decides.
  bool ended_at_head = false;
};

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->head_done = true;
    if (status > 299) {
      t->ended_at_head = true;
      return 0;  // a short count makes libcurl end the transfer here
    }
  }
  return size * count;
}

// Runs the transfer set up on `easy` to its end through `multi`, as
// curl_easy_perform would. A failure of the multi interface itself comes back
// as its text in `failure`.
CURLcode perform(CURLM* multi, CURL* easy, std::string& failure) {
  if (const CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
    failure = curl_multi_strerror(rc);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi, &running);
    bool done = false;
    int left = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (rc == CURLM_OK && running == 0) {
      failure = "the transfer ended without a result";
      break;
    }
    // Returns early on activity, and at libcurl's own next deadline (the
    // transfer's time limit among them).
    if (rc == CURLM_OK) rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (rc != CURLM_OK) {
      failure = curl_multi_strerror(rc);
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

class CurlHttpClient final : public shell::HttpClient {
 public:
  CurlHttpClient(CURLM* multi, CURL* handle) : multi_(multi), handle_(handle) {}
  ~CurlHttpClient() override {
    // The easy handle is in the multi handle only while a transfer runs.
    curl_easy_cleanup(handle_);
    curl_multi_cleanup(multi_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Expected<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers) override {
    std::lock_guard lock(mu_);
    const auto target = usable_url(url);
    if (!target) return shell::fail(target.error());
    Slist list;
    for (const auto& h : headers) {
      // The value of a sensitive header never appears in a text, valid or not.
      if (!valid_header_name(h.name)) return shell::fail("invalid header name");
      if (!valid_header_value(h.value)) return shell::fail("invalid value for header " + h.name);
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return shell::fail("out of memory building the request headers");
      (void)list.release();
      list.reset(grown);
    }

    Transfer t;
    t.handle = handle_;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &t);
    const CURLcode set_url = curl_easy_setopt(handle_, CURLOPT_URL, target->c_str());
    std::string failure;
    const CURLcode done = set_url == CURLE_OK ? perform(multi_, handle_, failure) : set_url;
    mark_descriptors_close_on_exec();

    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this transfer may outlive it inside the handle.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);

    if (t.ended_at_head) return HttpResponse{status, shell::fail("body not read: status outside 2xx")};
    if (done == CURLE_OK) return HttpResponse{status, std::move(t.body)};
    std::string text = !failure.empty() ? std::move(failure)
                       : error[0]       ? std::string(error)
                                        : std::string(curl_easy_strerror(done));
    if (t.head_done) return HttpResponse{status, shell::fail(std::move(text))};
    return shell::fail(std::move(text));
  }

 private:
  std::mutex mu_;
  CURLM* multi_;
  CURL* handle_;
};

class CurlHttpFactory final : public shell::HttpClientFactory {
 public:
  Expected<std::unique_ptr<shell::HttpClient>> make(std::chrono::milliseconds total_timeout) override {
    global_init_once();
    CURLM* multi = curl_multi_init();
    if (!multi) return shell::fail("could not create a libcurl multi handle");
    // The multi handle has made its wake-up socket pair: marked before any
    // transfer can run.
    mark_descriptors_close_on_exec();
    CURL* handle = curl_easy_init();
    if (!handle) {
      curl_multi_cleanup(multi);
      return shell::fail("could not create a libcurl handle");
    }
    auto client = std::make_unique<CurlHttpClient>(multi, handle);
    const struct {
      CURLoption option;
      long value;
    } settings[] = {
        {CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count())},
        // Timeouts by alarm signals are not thread-safe.
        {CURLOPT_NOSIGNAL, 1L},
        {CURLOPT_NOPROGRESS, 1L},
        // A CONNECT reply from a proxy is not the reply's head.
        {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},
    };
    for (const auto& s : settings) {
      if (const CURLcode rc = curl_easy_setopt(handle, s.option, s.value); rc != CURLE_OK) {
        return shell::fail(curl_easy_strerror(rc));
      }
    }
    if (const CURLcode rc = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket); rc != CURLE_OK) {
      return shell::fail(curl_easy_strerror(rc));
    }
    // This client speaks HTTP only: a backend URL of another scheme must not
    // reach a file or another protocol. Every URL arrives with its scheme
    // written out; should one ever lack it, libcurl is to take https rather
    // than guess one, so no header goes out in clear text on a guess.
    // Redirects are not followed.
    for (const auto& [option, value] :
         {std::pair{CURLOPT_PROTOCOLS_STR, "http,https"}, std::pair{CURLOPT_DEFAULT_PROTOCOL, "https"}}) {
      if (const CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK) {
        return shell::fail(curl_easy_strerror(rc));
      }
    }
    return std::unique_ptr<shell::HttpClient>(std::move(client));
  }
};

}  // namespace

std::shared_ptr<shell::HttpClientFactory> make_curl_http_factory() { return std::make_shared<CurlHttpFactory>(); }

}  // namespace solvane::platform
