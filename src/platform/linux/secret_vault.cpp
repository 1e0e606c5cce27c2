#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/desktop.hpp"
#include "platform/linux/desktop_glib.hpp"

namespace solvane::platform {

namespace {

using shell::VaultError;
using shell::VaultExpected;

// Entries are found by the schema name and both attributes, so another
// program's items that happen to use "service" and "account" never match.
const SecretSchema kSchema = {"duro.morvek.solvane.Credential",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

VaultError other(std::string text) { return VaultError{VaultError::Kind::Other, std::move(text)}; }

// One thread of its own runs every libsecret call on a main loop that never
// stops. libsecret keeps one proxy of the Secret Service for the process and
// follows the service's name (a keyring daemon that restarts) through signals
// that arrive on the context the proxy was made in; only a context that is
// always iterated keeps it current. An unlock prompt's answer arrives there
// too, so a caller on any thread, the GTK main thread included, only waits
// for its own result, and gives up after its timeout.
class SecretThread {
 public:
  static SecretThread& instance() {
    // Never destroyed: the thread may still be inside a D-Bus call when the
    // process ends.
    static SecretThread* t = new SecretThread();
    return *t;
  }

  // Queues `fn` for the secret thread. g_main_context_invoke would run it on
  // the caller's thread whenever the loop is between iterations.
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(p))();
          } catch (...) {
            // Only an allocation failure can get here; the waiting caller
            // then runs into its timeout.
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(idle, ctx_);
    g_source_unref(idle);
  }

 private:
  SecretThread() : ctx_(g_main_context_new()) {
    std::thread([ctx = ctx_] {
      g_main_context_push_thread_default(ctx);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }
  GMainContext* ctx_;
};

// One libsecret call: started and finished on the secret thread, waited for
// by the caller with a deadline.
template <class R>
struct Op {
  std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> start;
  std::function<VaultExpected<R>(GAsyncResult*)> finish;
  glib::Obj<GCancellable> cancel{g_cancellable_new()};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<VaultExpected<R>> outcome;
};

template <class R>
VaultExpected<R> run_bounded(std::chrono::milliseconds timeout,
                             std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> start,
                             std::function<VaultExpected<R>(GAsyncResult*)> finish) {
  auto op = std::make_shared<Op<R>>();
  op->start = std::move(start);
  op->finish = std::move(finish);

  SecretThread::instance().post([op] {
    GAsyncReadyCallback done = [](GObject*, GAsyncResult* result, gpointer data) {
      std::unique_ptr<std::shared_ptr<Op<R>>> holder(static_cast<std::shared_ptr<Op<R>>*>(data));
      auto& o = **holder;
      std::optional<VaultExpected<R>> value;
      try {
        value = o.finish(result);
      } catch (...) {
        value = std::unexpected(other("the Secret Service call failed"));
      }
      std::lock_guard lock(o.mu);
      o.outcome = std::move(value);
      o.cv.notify_all();
    };
    op->start(op->cancel.get(), done, new std::shared_ptr<Op<R>>(op));
  });

  std::unique_lock lock(op->mu);
  if (!op->cv.wait_for(lock, timeout, [&] { return op->outcome.has_value(); })) {
    // The call finishes on its own once cancelled and then frees itself.
    g_cancellable_cancel(op->cancel.get());
    auto ms = timeout.count();
    auto span = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return std::unexpected(other("the Secret Service did not answer within " + span));
  }
  return std::move(*op->outcome);
}

class SecretEntry final : public shell::VaultEntry {
 public:
  SecretEntry(std::string service, std::string account, std::chrono::milliseconds timeout)
      : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

  VaultExpected<std::string> read(shell::VaultPrompt prompt) override {
    return prompt == shell::VaultPrompt::Allowed ? lookup_unlocking() : search_without_unlocking();
  }

  VaultExpected<void> write(std::string_view secret) override {
    // Binary form: the secret is kept exactly as given, an embedded NUL
    // included, where the text form would cut it short. The value is handed
    // over to the call, which may outlive this frame after a timeout.
    auto value = std::shared_ptr<SecretValue>(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"), secret_value_unref);
    auto label = service_ + " (" + account_ + ")";
    return run_bounded<void>(
        timeout_,
        [s = service_, a = account_, value, label](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_store_binary(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), c, cb, data,
                                       "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        [](GAsyncResult* result) -> VaultExpected<void> {
          GError* raw = nullptr;
          gboolean stored = secret_password_store_finish(result, &raw);
          glib::Error error(raw);
          if (error) return std::unexpected(other(glib::error_text(error.get())));
          if (!stored) return std::unexpected(other("the Secret Service did not store the secret"));
          return {};
        });
  }

  VaultExpected<void> remove() override {
    auto no_entry = no_entry_text();
    return run_bounded<void>(
        timeout_,
        [s = service_, a = account_](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_clear(&kSchema, c, cb, data, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        [no_entry](GAsyncResult* result) -> VaultExpected<void> {
          GError* raw = nullptr;
          gboolean removed = secret_password_clear_finish(result, &raw);
          glib::Error error(raw);
          if (error) return std::unexpected(other(glib::error_text(error.get())));
          // FALSE without an error: nothing matched.
          if (!removed) return std::unexpected(VaultError{VaultError::Kind::NoEntry, no_entry});
          return {};
        });
  }

 private:
  // secret_password_lookup unlocks what it finds, and unlocking a locked
  // collection shows the desktop's password prompt.
  VaultExpected<std::string> lookup_unlocking() {
    auto no_entry = no_entry_text();
    return run_bounded<std::string>(
        timeout_,
        [s = service_, a = account_](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_lookup(&kSchema, c, cb, data, "service", s.c_str(), "account", a.c_str(), nullptr);
        },
        [no_entry](GAsyncResult* result) -> VaultExpected<std::string> {
          GError* raw = nullptr;
          SecretValue* value = secret_password_lookup_binary_finish(result, &raw);
          glib::Error error(raw);
          if (error) return std::unexpected(other(glib::error_text(error.get())));
          if (!value) return std::unexpected(VaultError{VaultError::Kind::NoEntry, no_entry});
          return take_secret(value);
        });
  }

  // The same match as the lookup (schema name and both attributes), but a
  // search without SECRET_SEARCH_UNLOCK: the service only says which of the
  // matching items are locked, and hands out the secrets of the others.
  VaultExpected<std::string> search_without_unlocking() {
    auto no_entry = no_entry_text();
    return run_bounded<std::string>(
        timeout_,
        [s = service_, a = account_](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          GHashTable* attributes =
              secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr);
          secret_service_search(nullptr, &kSchema, attributes, SECRET_SEARCH_LOAD_SECRETS, c, cb, data);
          g_hash_table_unref(attributes);
        },
        [no_entry](GAsyncResult* result) -> VaultExpected<std::string> {
          GError* raw = nullptr;
          GList* items = secret_service_search_finish(nullptr, result, &raw);
          glib::Error error(raw);
          glib::ObjectList owned(items);
          if (error) return std::unexpected(other(glib::error_text(error.get())));
          if (!items) return std::unexpected(VaultError{VaultError::Kind::NoEntry, no_entry});
          // Without SECRET_SEARCH_ALL there is one item, an unlocked one
          // whenever one matches.
          auto* item = static_cast<SecretItem*>(items->data);
          if (secret_item_get_locked(item)) {
            return std::unexpected(VaultError{VaultError::Kind::Locked, "the keyring is locked"});
          }
          SecretValue* value = secret_item_get_secret(item);
          if (!value) return std::unexpected(other("the Secret Service gave no secret for the item"));
          return take_secret(value);
        });
  }

  static std::string take_secret(SecretValue* value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
  }

  std::string no_entry_text() const {
    return "no Secret Service item for service \"" + service_ + "\" and account \"" + account_ + "\"";
  }

  std::string service_;
  std::string account_;
  std::chrono::milliseconds timeout_;
};

class SecretServiceVault final : public shell::CredentialVault {
 public:
  explicit SecretServiceVault(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  shell::Expected<std::unique_ptr<shell::VaultEntry>> open(std::string_view service,
                                                           std::string_view account) override {
    // Attribute values travel as NUL-terminated strings.
    if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
      return shell::fail("a vault service or account must not contain a NUL character");
    }
    return std::make_unique<SecretEntry>(std::string(service), std::string(account), timeout_);
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<shell::CredentialVault> make_secret_service_vault(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceVault>(timeout);
}

}  // namespace solvane::platform
