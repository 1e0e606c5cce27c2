// The attention indicator lives apart from the tray menu so that its callers
// (poller, sign-out) link without the menu's dependencies.
#include <fmt/format.h>

#include "context/embedded.hpp"
#include "main/tray.hpp"
#include "support/log.hpp"

namespace solvane {

namespace {
std::string attention_tooltip(std::uint64_t total) {
  if (total == 0) return std::string(TRAY_TOOLTIP);
  return fmt::format("{} - {} {} need attention", TRAY_TOOLTIP, total, total == 1 ? "item" : "items");
}
}  // namespace

std::span<const std::uint8_t> tray_icon_normal() { return tray_icon_normal_png(); }
std::span<const std::uint8_t> tray_icon_attention() { return tray_icon_attention_png(); }

shell::Status update_tray_attention(const shell::AppHandle& app, std::uint64_t total) {
  auto tray = app->tray_by_id(TRAY_ID);
  if (!tray) return {};

  const std::string tooltip = attention_tooltip(total);
  auto image = app->decode_png(total == 0 ? tray_icon_normal() : tray_icon_attention());
  if (!image) return shell::fail(image.error());
  if (auto r = tray->set_icon(*image); !r) return r;
  if (auto r = tray->set_tooltip(tooltip); !r) return r;

  logf("solvane-tray", "attention total={}", total);
  return {};
}

}  // namespace solvane
