#include "main/backend.hpp"

#include <fmt/format.h>

#include "shell/local_assets.hpp"
#include "support/url.hpp"

namespace solvane {

std::string backend_base_url() {
  const char* env = usable_backend_variable();
  // A null pointer from usable_backend_variable means no usable variable, so the default origin is
  // taken.
  return std::string(without_trailing_slashes(env ? std::string_view(env) : DEFAULT_BACKEND_ORIGIN));
}

shell::Status navigate_main(const shell::AppHandle& app, std::string_view target) {
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  if (!window) return shell::fail("main window missing");

  std::string url;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto parsed = parse_url(target);
    if (!parsed) return shell::fail(fmt::format("bad url: {}", parsed.error()));
    url = std::move(parsed->href);
  } else {
    while (!target.empty() && target.front() == '/') target.remove_prefix(1);
    // Leading slashes were stripped first, so "/index.html" and "index.html" both give the prefix
    // directly followed by index.html.
    std::string text(shell::LOCAL_ASSET_PREFIX);
    text += target;
    auto parsed = parse_url(text);
    if (!parsed) return shell::fail(fmt::format("bad asset url: {}", parsed.error()));
    url = std::move(parsed->href);
  }

  if (auto r = window->navigate(url); !r) return shell::fail(fmt::format("navigate failed: {}", r.error()));
  return {};
}

shell::Status open_standalone(const shell::AppHandle& app) {
  auto target = backend_url(backend_base_url(), STANDALONE_PATH);
  if (!target) return shell::fail(fmt::format("bad url: {}", target.error()));
  return navigate_main(app, *target);
}

}  // namespace solvane
