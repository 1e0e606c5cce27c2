/*
 * Drives a real WebKit view from the test thread. PageHarness serves files under the solvane
 * scheme from loader/ and injects a script that forwards console.log lines and, optionally,
 * defines a window.__SOLVANE_SHELL__.core.invoke bridge. Each message the page posts reaches
 * on_message, which records it and answers from per-command scripted Replies. Nothing runs by
 * itself: load, wait_until, spin and eval pump the default GLib main context, so callbacks, bridge
 * replies and load events are handled only while one of them runs. A Hold reply parks the page's
 * promise in held_ until release answers it, oldest first. TestBackend runs a cpp-httplib server
 * on a loopback port in its own thread and guards its scripted register answer and request log
 * with one mutex.
 */
#pragma once
// A real WebKit view for the two sign-in web files: the local page under the
// "solvane" scheme served from loader/, backend pages from a cpp-httplib test
// server, and a test bridge window.__SOLVANE_SHELL__ whose calls (and the
// page's console lines) reach the test, which scripts each reply.
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace solvane::test_pages {

// Returns the whole file as bytes; a missing or unreadable file gives an empty string, which
// serve_local treats the same as an empty file.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces occurrences left to right, and each next search starts after the inserted text, so a
// `to` containing `from` is not expanded again. Example: s="a-a", from="a", to="aa" gives "aa-aa".
inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A reply the test scripts for a command: resolve with a value, reject with a
// text, or hold until the test releases it.
struct Reply {
  // Ok with a null value is the default, and on_message also falls back to Reply::ok() for
  // commands never scripted, so unscripted invokes resolve to null.
  enum class Kind { Ok, Err, Hold } kind = Kind::Ok;
  nlohmann::json value = nullptr;
  std::string error;
  static Reply ok(nlohmann::json v = nullptr) { return {Kind::Ok, std::move(v), {}}; }
  static Reply err(std::string e) { return {Kind::Err, nullptr, std::move(e)}; }
  static Reply hold() { return {Kind::Hold, nullptr, {}}; }
};

// One recorded invoke: the command name and its args, which are null when the page passed none.
struct BridgeCall {
  std::string command;
  nlohmann::json args;
};

// The backend origin: GET pages, and the register endpoint with a scripted
// answer. Requests are recorded.
class TestBackend {
 public:
  TestBackend() {
    // Serves the backend page without recording it, so requests() lists only standalone views and
    // register posts.
    server_.Get("/framework", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>register</title><body><p>backend page</p></body>", "text/html");
    });
    // Recorded as "GET <target>" with its query, e.g. "GET /quarro/standalone?focus=decisions".
    server_.Get("/quarro/standalone", [this](const httplib::Request& req, httplib::Response& res) {
      record("GET " + req.target, "");
      res.set_content("<!doctype html><title>standalone</title><body>review</body>", "text/html");
    });
    // Records the post, keeps its Content-Type for register_content_type, sets a session cookie,
    // then answers with whatever answer_register last set (200 with "{}" as JSON by default).
    server_.Post("/api/quarro/client/register", [this](const httplib::Request& req, httplib::Response& res) {
      record("POST " + req.target, req.body);
      {
        std::lock_guard lock(mu_);
        content_type_ = req.get_header_value("Content-Type");
      }
      res.set_header("Set-Cookie", "session=abc; Path=/; HttpOnly");
      // Read under the lock because answer_register runs on the test thread while this handler
      // runs on the server's thread.
      std::lock_guard lock(mu_);
      res.status = register_status_;
      res.set_content(register_body_, register_content_type_);
    });
    server_.set_keep_alive_timeout(1);  // a closing test does not wait for the view's idle connections
    // bind_to_any_port picks a free port, so several backends can run at once; listening starts
    // only after binding, so origin() is valid as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return so the join can finish.
  ~TestBackend() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Applies to every later register post until called again.
  void answer_register(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    register_status_ = status;
    register_body_ = std::move(body);
    register_content_type_ = std::move(content_type);
  }
  // Returns a copy so the caller can inspect it while the server thread keeps appending.
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string register_content_type() const {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  void record(std::string what, std::string body) {
    std::lock_guard lock(mu_);
    requests_.emplace_back(std::move(what), std::move(body));
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // mutable so the const readers can lock it.
  mutable std::mutex mu_;
  int register_status_ = 200;
  std::string register_body_ = "{}";
  std::string register_content_type_ = "application/json";
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

// Owns one offscreen view with its context and content manager; all its callbacks run on the
// thread that pumps the main loop through spin.
class PageHarness {
 public:
  struct Options {
    // false leaves only the console forwarder, so window.__SOLVANE_SHELL__ is never defined.
    bool bridge = true;
    // The register script's text, already carrying its two origins.
    std::optional<std::string> register_script = std::nullopt;
  };

  explicit PageHarness(Options options) {
    // static, so GTK is initialised once per process; without a display every harness reports
    // !ok(), the rest of the constructor is skipped and every handle stays null.
    static bool gtk_ready = gtk_init_check(nullptr, nullptr);
    ok_ = gtk_ready;
    if (!ok_) return;

    // Ephemeral: site data such as the register endpoint's session cookie is kept in memory for
    // this context only, so it does not reach later harnesses.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "solvane", &PageHarness::serve_local, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "solvane");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "solvane");

    content_ = webkit_user_content_manager_new();
    // The detailed signal name carries the handler name registered below, which is also the name
    // the injected script looks up in window.webkit.messageHandlers; all three must match.
    g_signal_connect(content_, "script-message-with-reply-received::solvaneTest", G_CALLBACK(&PageHarness::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "solvaneTest", nullptr);
    add_script(bridge_script(options.bridge));
    if (options.register_script) add_script(*options.register_script);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    g_signal_connect(view_, "load-changed", G_CALLBACK(&PageHarness::on_load_changed), this);
    // An offscreen window gives the view a realised 800x600 size without showing anything on
    // screen.
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }

  ~PageHarness() {
    if (!ok_) return;
    // Unanswered held replies still own the reference taken in on_message; it is dropped before
    // the view goes away.
    for (auto* r : held_) webkit_script_message_reply_unref(r);
    gtk_widget_destroy(window_);
    g_object_unref(content_);
    g_object_unref(context_);
    if (jsc_) g_object_unref(jsc_);
    // Spins briefly so teardown work queued on the main loop runs before the next harness starts.
    spin(std::chrono::milliseconds(20));
  }

  bool ok() const { return ok_; }

  // Appends to the command's queue; on_message hands the replies out in order and keeps reusing
  // the last one, so script("x", A) then script("x", B) answers A, then B for every later call.
  void script(const std::string& command, Reply reply) { replies_[command].push_back(std::move(reply)); }

  // Loads `url` and waits until the load has finished.
  bool load(const std::string& url) {
    // Reset first so a finish event from an earlier page does not end the wait; a navigation the
    // page makes later counts again, so the counter can exceed 1.
    loads_finished_ = 0;
    webkit_web_view_load_uri(view_, url.c_str());
    return wait_until([&] { return loads_finished_ > 0; });
  }

  // Runs the main loop until `done` holds or the time is up.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // done is checked before each slice, so an already-true condition returns at once without
    // pumping; the result is false only when the limit passes while done is still false.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      spin(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The do-while pumps at least once even for a zero duration; the inner loop drains every ready
  // event without blocking, then a 1 ms sleep keeps the loop from spinning hot.
  void spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    do {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
  }

  // Evaluates an expression in the page and returns its JSON form.
  nlohmann::json eval(const std::string& expression) {
    // Example: eval("document.title") runs JSON.stringify((function(){ return document.title;
    // })()), and a page titled register returns the text "\"register\"", which parses to the JSON
    // string "register".
    std::string js = "JSON.stringify((function(){ return " + expression + "; })())";
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view_, js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (value) {
            char* s = jsc_value_to_string(value);
            r->text = s ? s : "";
            g_free(s);
            g_object_unref(value);
          } else {
            // An error becomes a quoted JSON string, so the caller sees "eval failed: ..." in its
            // assertion output instead of an exception.
            r->text = std::string("\"eval failed: ") + (error ? error->message : "?") + "\"";
            g_clear_error(&error);
          }
          r->done = true;
        },
        &result);
    wait_until([&] { return result.done; });
    // JSON.stringify of undefined yields undefined, which comes back as the text "undefined"; both
    // that and empty text map to JSON null.
    if (result.text.empty() || result.text == "undefined") return nullptr;
    // Parsing with exceptions off returns a discarded value for malformed text rather than
    // throwing.
    return nlohmann::json::parse(result.text, nullptr, false);
  }

  // Releases the oldest held reply.
  void release(Reply reply) {
    // Held replies are answered first in, first out; with none held this does nothing.
    if (held_.empty()) return;
    auto* r = held_.front();
    held_.pop_front();
    answer(r, reply);
    // Drops the reference taken when the reply was held.
    webkit_script_message_reply_unref(r);
  }

  const std::vector<BridgeCall>& calls() const { return calls_; }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& c : calls_) out.push_back(c.command);
    return out;
  }
  // Console lines of the page, the values joined by one blank.
  const std::vector<std::string>& console() const { return console_; }
  std::string uri() const {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  // Clears only the records; scripted and held replies stay.
  void clear_records() {
    calls_.clear();
    console_.clear();
  }

 private:
  // console.log keeps its own output and also posts {console: [...]} with every argument turned
  // into a string. With the bridge, invoke posts {cmd, args} and waits for the reply that answer
  // shapes as {ok: value} or {err: text}: an err key makes the promise reject with that text,
  // otherwise it resolves to ok.
  static std::string bridge_script(bool with_bridge) {
    std::string js = R"JS(
(function () {
  var channel = window.webkit.messageHandlers.solvaneTest;
  var post = channel.postMessage.bind(channel);
  var log = console.log;
  console.log = function () {
    var parts = Array.prototype.slice.call(arguments).map(String);
    post({ console: parts });
    return log.apply(console, arguments);
  };
  if (!WITH_BRIDGE) return;
  window.__SOLVANE_SHELL__ = {
    core: {
      invoke: function (cmd, args) {
        return post({ cmd: cmd, args: args === undefined ? null : args }).then(function (r) {
          if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
          return r ? r.ok : null;
        });
      }
    }
  };
})();
)JS";
    // WITH_BRIDGE is a literal placeholder in the JS text; replacing it with true or false decides
    // whether the function returns before defining the bridge.
    replace_all(js, "WITH_BRIDGE", with_bridge ? "true" : "false");
    return js;
  }

  void add_script(const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }

  static void serve_local(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    std::string mime = path.ends_with(".png") ? "image/png" : "text/html";
    // An empty or missing file is answered with a not-found error.
    std::string body = read_file(std::string(SOLVANE_SOURCE_DIR) + "/loader/" + path);
    if (body.empty()) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // body is a local string, so its bytes are copied and the stream frees the copy with g_free
    // once it is done.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime.c_str());
    g_object_unref(stream);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) ++static_cast<PageHarness*>(self)->loads_finished_;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<PageHarness*>(data);
    // The first message supplies the JS context that answer needs to build reply values; it is
    // held with a reference until the destructor.
    if (!self->jsc_) self->jsc_ = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    char* text = jsc_value_to_json(message, 0);
    auto j = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    // Console parts are joined with single spaces, e.g. console.log("a", 1) arrives as ["a","1"]
    // and is stored as "a 1"; these are answered at once and never recorded as calls.
    if (j.is_object() && j.contains("console")) {
      std::string line;
      for (auto& part : j["console"]) line += (line.empty() ? "" : " ") + part.get<std::string>();
      self->console_.push_back(line);
      self->answer(reply, Reply::ok());
      return TRUE;
    }
    // A message without cmd is recorded under the empty command name; missing args become JSON
    // null.
    BridgeCall call{j.value("cmd", ""), j.contains("args") ? j["args"] : nlohmann::json()};
    self->calls_.push_back(call);
    Reply r = Reply::ok();
    // The front reply is removed only while another stays behind, so the last scripted reply
    // answers every later call.
    if (auto it = self->replies_.find(call.command); it != self->replies_.end() && !it->second.empty()) {
      r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    // Held: the reply is referenced and parked so the page's promise stays pending until release.
    if (r.kind == Reply::Kind::Hold) {
      self->held_.push_back(webkit_script_message_reply_ref(reply));
      return TRUE;
    }
    self->answer(reply, r);
    // Returning TRUE tells WebKit the reply is handled here.
    return TRUE;
  }

  void answer(WebKitScriptMessageReply* reply, const Reply& r) {
    // {"err": text} makes the injected invoke reject, {"ok": value} makes it resolve.
    nlohmann::json envelope =
        r.kind == Reply::Kind::Err ? nlohmann::json{{"err", r.error}} : nlohmann::json{{"ok", r.value}};
    // jsc_ is already set, because answers exist only for messages on_message has received.
    JSCValue* v = jsc_value_new_from_json(jsc_, envelope.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  bool ok_ = false;
  JSCContext* jsc_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int loads_finished_ = 0;
  // Per-command reply queues consumed by on_message.
  std::map<std::string, std::deque<Reply>> replies_;
  // References released by release or by the destructor.
  std::deque<WebKitScriptMessageReply*> held_;
  std::vector<BridgeCall> calls_;
  std::vector<std::string> console_;
};

}  // namespace solvane::test_pages
