// The IPC bridge: the page scripts injected into every main frame, the
// native end of their message channel, the permission check and the
// routing of each call to a facility or to the program's invoke handler.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "shell/ipc_message.hpp"
#include "shell/local_assets.hpp"
#include "support/log.hpp"

namespace solvane::platform {

namespace {

using nlohmann::json;

// Per-connection data for on_message. Both pointers are weak, so the signal closure owns neither
// the app nor the window, and on_message checks each one.
struct BridgeBinding {
  std::weak_ptr<GtkApp> app;
  std::weak_ptr<WebWindow> window;
};

// The page's reply slot. WebKit objects may only be touched on the main
// thread, so the last reference is always released there.
struct PendingReply {
  // Both are referenced in hold_reply and released by the destructor, which tolerates either being
  // null.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
};

// The deleter runs destruction on the main thread when the last reference dies elsewhere, for
// example a Responder copy on the IPC thread. If the app has already gone, it deletes in place.
std::shared_ptr<PendingReply> hold_reply(const std::shared_ptr<GtkApp>& app, WebKitScriptMessageReply* reply,
                                         JSCValue* message) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::weak_ptr<GtkApp> weak = app;
  return std::shared_ptr<PendingReply>(pending, [weak](PendingReply* p) {
    auto owner = weak.lock();
    if (!owner || owner->on_main_thread()) {
      delete p;
      return;
    }
    owner->run_on_main([p] { delete p; });
  });
}

// Parses the JSON envelope into a value in the page's JS context. If parsing fails, the page
// receives null instead.
void send_reply(PendingReply& pending, const std::string& envelope) {
  JSCValue* value = jsc_value_new_from_json(pending.context, envelope.c_str());
  if (!value) value = jsc_value_new_null(pending.context);
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

// The envelope is built on whatever thread answers, and only the send is posted to the main
// thread. If the app is gone, nothing is sent and the slot is freed through its deleter.
shell::Responder responder_for(const std::shared_ptr<GtkApp>& app, std::shared_ptr<PendingReply> pending) {
  std::weak_ptr<GtkApp> weak = app;
  return shell::Responder([weak, pending](shell::Expected<shell::Reply> reply) mutable {
    auto owner = weak.lock();
    if (!owner) return;
    owner->run_on_main([pending, envelope = reply_envelope(reply)] { send_reply(*pending, envelope); });
  });
}

// Lengths are compared first because CRYPTO_memcmp needs equal sizes. It then compares in constant
// time, so the duration does not depend on where the keys differ.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  auto app = binding->app.lock();
  auto window = binding->window.lock();
  // FALSE is returned only here, leaving the reply unanswered. Every other path returns TRUE and
  // answers through pending, now or later.
  if (!app) return FALSE;
  auto pending = hold_reply(app, reply, value);
  auto refuse = [&](const std::string& text) {
    send_reply(*pending, reply_envelope(shell::fail(text)));
    return TRUE;
  };
  if (!window) return refuse("the calling window is gone");

  // The message is serialised back to JSON text for read_ipc_message. A null result becomes "",
  // which fails as malformed.
  char* text = jsc_value_to_json(value, 0);
  auto message = shell::read_ipc_message(text ? text : "");
  g_free(text);
  if (!message) return refuse("malformed IPC message");

  // Only the main frame's injected script knows the key; a sub-frame that
  // posts to the channel directly cannot present it.
  if (!message->key || !same_key(*message->key, app->ipc_key())) {
    return refuse("IPC call refused: it does not come from the main frame's bridge");
  }
  if (!message->command) return refuse("IPC call without a command name");

  // From here the answer comes through the responder; route_call may reject before any work is
  // queued.
  app->route_call(window, message->page_url, std::move(*message->command), std::move(message->args),
                  message->bytes_payload, responder_for(app, pending));
  return TRUE;
}

// Quotes the text as a JSON string literal so it can be embedded in script source.
std::string script_literal(std::string_view text) { return json(std::string(text)).dump(); }

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  // Injected only into the top frame, at document start, so the script is in place before the
  // page's own scripts.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers the last '*', and mark the text position it covers so far. On a mismatch the
  // star swallows one more character. Example: "a*c" against "abbc": after 'a', '*' sets star=1,
  // mark=1; 'c' fails against 'b' twice, moving t to 3; 'c' then matches and the match succeeds.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "a*" matches "a".
  return p == pattern.size();
}

// Entries without a string "url" are skipped, so an empty list matches no URL.
bool scope_lists(const std::vector<json>& entries, std::string_view url) {
  for (const auto& entry : entries) {
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

// Only the part before the first ':' is lowercased, so schemes compare case-insensitively while
// the rest keeps its case. A string with no colon is lowercased entirely.
std::string lower_scheme(std::string_view url) {
  std::string out(url);
  for (char& c : out) {
    if (c == ':') break;
    c = static_cast<char>(g_ascii_tolower(c));
  }
  return out;
}

}  // namespace

// Success is sent as {"ok": value} and failure as {"err": message}. The replace handler
// substitutes invalid UTF-8 instead of throwing.
std::string reply_envelope(const shell::Expected<shell::Reply>& reply) {
  shell::Reply envelope = reply ? shell::Reply{{"ok", *reply}} : shell::Reply{{"err", reply.error()}};
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

void install_bridge(WebKitUserContentManager* manager, const std::shared_ptr<GtkApp>& app,
                    std::weak_ptr<WebWindow> window, const std::optional<std::string>& initialization_script) {
  const AppContext& context = app->context();
  // The global API scripts are added only when the config enables them and they exist. The first
  // one in the list is treated as the core script.
  if (context.config.expose_global_api && context.global_api_scripts) {
    bool first = true;
    for (std::string_view script : *context.global_api_scripts) {
      if (first) {
        // The core script gets the key as the parameter of a closure, so it
        // is never a property of any object the page can reach.
        add_script(manager,
                   fmt::format("(function (IPC_KEY) {{\n{}\n}})({});", script, script_literal(app->ipc_key())));
        first = false;
      } else {
        add_script(manager, std::string(script));
      }
    }
  }
  // The program's initialization script is added after the global API scripts.
  if (initialization_script) add_script(manager, *initialization_script);

  // The binding is deleted by the closure's destroy notify when the handler is disconnected.
  auto* binding = new BridgeBinding{app, std::move(window)};
  // The detailed signal name limits on_message to messages posted on IPC_CHANNEL.
  const std::string signal = fmt::format("script-message-with-reply-received::{}", IPC_CHANNEL);
  g_signal_connect_data(
      manager, signal.c_str(), G_CALLBACK(on_message), binding,
      [](gpointer p, GClosure*) { delete static_cast<BridgeBinding*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, IPC_CHANNEL, nullptr);
}

void GtkApp::route_call(const std::shared_ptr<WebWindow>& window, const std::string& page_url, std::string command,
                        nlohmann::json args, bool bytes_payload, shell::Responder reply) {
  // The page's own URL, as its document reported it: during a navigation the
  // web view already names the next page while the old one may still post.
  std::string url = page_url;
  // If the document reported no URL, the web view's current URL is used, when it has one.
  if (url.empty()) {
    if (auto current = window->url()) url = *current;
  }
  const std::string local_prefix = fmt::format("{}:", shell::LOCAL_SCHEME);
  // A URL whose scheme is the local scheme counts as local; any other URL is remote and checked by
  // its full text.
  const PageOrigin origin = lower_scheme(url).starts_with(local_prefix) ? PageOrigin::local() : PageOrigin::remote(url);
  const std::string label = window->label();
  // Refused calls are answered at once and never reach the IPC thread.
  if (!check_command_access(context_->authority, command, label, label, origin)) {
    reply.reject(fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  shell::Invoke invoke{std::move(command), std::move(args),  window,
                       shared_from_this(), std::move(reply), bytes_payload};
  std::weak_ptr<GtkApp> weak = weak_from_this();
  // Held weakly, so a queued call does not keep the app alive. If the app is gone when the call
  // runs, no answer is sent.
  ipc_.post([weak, invoke = std::move(invoke)]() mutable {
    if (auto app = weak.lock()) app->serve(invoke);
  });
}

// IPC thread.
void GtkApp::serve(shell::Invoke& invoke) {
  // Copies are taken first so the name and responder stay usable for error replies, whatever the
  // handler does with invoke.
  const std::string command = invoke.command;
  auto reply = invoke.reply;
  bool taken = false;
  try {
    // "plugin:" commands never reach the program's handler. Those serve_facility does not take
    // answer "not found".
    if (command.starts_with("plugin:")) {
      taken = serve_facility(invoke);
    } else if (handler_) {
      taken = handler_(invoke);
    }
  } catch (const std::exception& e) {
    reply.reject(fmt::format("Command {} failed: {}", command, e.what()));
    return;
  } catch (...) {
    reply.reject(fmt::format("Command {} failed", command));
    return;
  }
  // A handler that returns true must answer on its own; false leads to "not found".
  if (!taken) reply.reject(fmt::format("Command {} not found", command));
}

// IPC thread. The facility commands the program's pages use; every other
// facility key is not served and answers "not found".
bool GtkApp::serve_facility(shell::Invoke& invoke) {
  const std::string& key = invoke.command;
  const auto& reply = invoke.reply;
  // Resolves with null on success or rejects with the status error, and reports the command as
  // taken.
  auto status_reply = [&](const shell::Status& s) {
    if (s) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error());
    }
    return true;
  };

  // Without an opener, this falls through to the final return and the command is "not found".
  if (key == "plugin:opener|open_url" && opener_) {
    const auto it = invoke.args.is_object() ? invoke.args.find("url") : invoke.args.end();
    if (!invoke.args.is_object() || it == invoke.args.end() || !it->is_string()) {
      reply.reject("invalid args `url` for command `open_url`: expected a string");
      return true;
    }
    const std::string url = it->get<std::string>();
    const std::string matched = lower_scheme(url);
    auto scope = context_->authority.global_scopes.find("opener");
    const bool allowed = scope != context_->authority.global_scopes.end() &&
                         scope_lists(scope->second.allowed, matched) && !scope_lists(scope->second.denied, matched);
    if (!allowed) {
      reply.reject(fmt::format("Not allowed to open url {}", url));
      return true;
    }
    return status_reply(opener_->open_url(url));
  }

  if (key.starts_with("plugin:autostart|")) {
    // Without a managed Autostart, every autostart command is "not found", as are unknown
    // autostart subcommands.
    auto autostart = managed_.get<shell::Autostart>();
    if (!autostart) return false;
    if (key == "plugin:autostart|enable") return status_reply(autostart->enable());
    if (key == "plugin:autostart|disable") return status_reply(autostart->disable());
    if (key == "plugin:autostart|is_enabled") {
      auto enabled = autostart->is_enabled();
      if (enabled) {
        reply.resolve(*enabled);
      } else {
        reply.reject(enabled.error());
      }
      return true;
    }
    return false;
  }

  if (key == "plugin:window|hide" || key == "plugin:window|show" || key == "plugin:window|set_focus") {
    // The calling window is the default target; a string "label" argument redirects the command to
    // that window.
    std::shared_ptr<shell::Window> target = invoke.window;
    if (invoke.args.is_object()) {
      const auto label = invoke.args.find("label");
      if (label != invoke.args.end() && label->is_string()) {
        target = get_window(label->get_ref<const std::string&>());
        if (!target) {
          reply.reject(fmt::format("window not found: {}", label->get<std::string>()));
          return true;
        }
      }
    }
    if (!target) {
      reply.reject("no calling window");
      return true;
    }
    if (key == "plugin:window|hide") return status_reply(target->hide());
    if (key == "plugin:window|show") return status_reply(target->show());
    return status_reply(target->set_focus());
  }
  return false;
}

}  // namespace solvane::platform
