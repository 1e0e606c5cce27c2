#include <gio/gio.h>

#include <string>

#include "platform/linux/desktop.hpp"
#include "platform/linux/desktop_glib.hpp"

namespace solvane::platform {

namespace {

class GioUrlOpener final : public shell::UrlOpener {
 public:
  shell::Status open_url(std::string_view url) override {
    std::string text(url);
    // Without a scheme GIO would take the text for a local file name and
    // open that instead; a URL opener only opens URLs.
    glib::Chars scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme) return shell::fail("not an absolute URL");
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw)) {
      glib::Error error(raw);
      return shell::fail(glib::error_text(error.get()));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<shell::UrlOpener> make_gio_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace solvane::platform
