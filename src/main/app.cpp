#include "main/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "commands/commands.hpp"
#include "context/embedded.hpp"
#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "poller/poller.hpp"
#include "shell/services.hpp"
#include "support/backend_variable.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {

constexpr std::string_view PRODUCT_NAME = "MORVEK Solvane";
constexpr int FATAL_EXIT = 101;

struct ContextThread {
  std::function<AppContext(AssetTable)> body;
  std::optional<AssetTable> assets;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread_entry(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "solvane-context");
  // Nothing may unwind past the thread's start routine: a failure is carried
  // back to the waiting main thread as text.
  try {
    job->result.emplace(job->body(std::move(*job->assets)));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  job->assets.reset();
  return nullptr;
}

// Writes without allocating: this runs when the heap is exhausted.
[[noreturn]] void on_allocation_failure() {
  static constexpr char line[] = "[solvane] memory allocation failed\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
  std::abort();
}

}  // namespace

std::expected<AppContext, ContextFailure> build_context_on_thread(AssetTable assets, std::size_t stack_bytes,
                                                                  std::function<AppContext(AssetTable)> body) {
  ContextThread job{std::move(body), std::move(assets), std::nullopt, {}};

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(ContextFailure{ContextFailure::Kind::Spawn, std::strerror(rc)});
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ContextFailure{ContextFailure::Kind::Spawn, std::strerror(rc)});

  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextFailure{ContextFailure::Kind::Panicked, std::move(job.failure)});
  return std::move(*job.result);
}

int run_app_until_exit(const std::function<void(int)>& on_loop_end) {
  auto builder = shell::services().make_app_builder();
  if (!builder) {
    logf("solvane", "error while running {}: no application builder is available", PRODUCT_NAME);
    return FATAL_EXIT;
  }
  builder->manage(std::make_shared<AuthState>());
  builder->plugin(shell::OpenerPlugin{});
  builder->plugin(shell::NotificationPlugin{});
  builder->plugin(shell::AutostartPlugin{std::string(PRODUCT_NAME), {}});
  builder->plugin(shell::GlobalShortcutPlugin{{toggle_shortcut()}, on_toggle_shortcut});
  builder->invoke_handler(handle_invoke);
  builder->setup(setup_app);

  // The context is built on a thread of its own with a generous stack and
  // awaited at once; the main thread does nothing else meanwhile.
  auto context = build_context_on_thread(make_asset_table());
  if (!context) {
    if (context.error().kind == ContextFailure::Kind::Spawn) {
      logf("solvane", "unable to create thread with 8MiB stack: {}", context.error().reason);
    } else {
      logf("solvane", "the generated application context failed during creation: {}", context.error().reason);
    }
    return FATAL_EXIT;
  }

  auto runnable = builder->build(std::make_unique<AppContext>(std::move(*context)));
  if (!runnable) {
    logf("solvane", "error while running {}: {}", PRODUCT_NAME, runnable.error());
    return FATAL_EXIT;
  }

  const int code = (*runnable)->run();
  if (on_loop_end) on_loop_end(code);
  return code;
}

namespace {
// The poller and other detached tasks may still run on worker threads, and a
// browser sign-in or a poll may keep a blocking thread for minutes: end the
// process without waiting for them and without static destructors pulling
// state from under them. Lines are written unbuffered, but flush stdio all
// the same.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}
}  // namespace

void run_app() {
  std::set_new_handler(on_allocation_failure);
  end_process(run_app_until_exit(end_process));
}

shell::Status setup_app(const shell::AppHandle& app) {
  if (auto r = build_tray(app); !r) return r;

  // The one read that may show the keyring's unlock prompt: the user has just
  // started the program and the first page depends on the answer.
  const bool signed_in = load_device_token(shell::VaultPrompt::Allowed).has_value();

  shell::StartPage start;
  if (signed_in) {
    auto url = backend_url(backend_base_url(), STANDALONE_PATH);
    if (!url) return shell::fail(url.error());
    start = shell::StartPage::external(std::move(*url));
  } else {
    start = shell::StartPage::app_path("index.html");
  }

  shell::WindowConfig config;
  config.label = std::string(MAIN_WINDOW_LABEL);
  config.start = std::move(start);
  config.title = std::string(PRODUCT_NAME);
  config.inner_width = 980.0;
  config.inner_height = 720.0;
  config.min_inner_width = 720.0;
  config.min_inner_height = 520.0;
  auto icon = app->decode_png(window_icon_png());
  if (!icon) return shell::fail(icon.error());
  config.icon = std::move(*icon);
  config.initialization_script = std::string(register_script());
  config.centered = true;

  auto window = app->create_window(std::move(config));
  if (!window) return shell::fail(window.error());
  (*window)->on_window_event(hide_to_tray_on_close(*window));

  log_line("solvane-poller", "spawning supervisor");
  app->runtime().spawn(poller_supervisor(app));
  return {};
}

}  // namespace solvane
