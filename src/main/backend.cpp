#include "main/backend.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "shell/local_assets.hpp"
#include "support/url.hpp"

namespace solvane {

namespace {

constexpr const char* BACKEND_VARIABLE = "MORVEK_SOLVANE_BACKEND";

// Strict UTF-8: no overlong forms, no surrogate code points, nothing above
// U+10FFFF. A value that fails this is treated like an unset variable, so a
// mangled environment never becomes the backend's address.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string backend_base_url() {
  std::string_view value = DEFAULT_BACKEND_ORIGIN;
  if (const char* env = std::getenv(BACKEND_VARIABLE); env != nullptr && is_valid_utf8(env)) value = env;
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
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
  return navigate_main(app, backend_base_url() + std::string(STANDALONE_PATH));
}

}  // namespace solvane
