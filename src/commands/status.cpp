#include <string>

#include "auth/endpoints.hpp"
#include "commands/bodies.hpp"
#include "commands/gates.hpp"
#include "credentials/token_store.hpp"
#include "main/backend.hpp"
#include "main/tray.hpp"
#include "shell/services.hpp"

namespace solvane {

static_assert(endpoints::STANDALONE == STANDALONE_PATH);

std::string device_label() {
  std::optional<std::string> host;
  if (const auto& read = shell::services().host_name) host = read();
  if (!host || host->empty()) host = "unknown-device";
  return "MORVEK Solvane \u00B7 " + *host;
}

nlohmann::ordered_json status_reply_to_json(const StatusReply& reply) {
  nlohmann::ordered_json j;
  j["authenticated"] = reply.authenticated;
  j["device"] = reply.device;
  j["backend_origin"] = reply.backend_origin;
  j["standalone_url"] = reply.standalone_url;
  return j;
}

StatusReply solvane_status() {
  StatusReply reply;
  reply.authenticated = load_device_token().has_value();
  reply.device = device_label();
  // Only a base the program can use reaches the page, joined as every other
  // backend URL is: one that the check refuses may carry a password, and the
  // page could do nothing with it that the program itself would not refuse.
  const std::string base = backend_base_url();
  if (auto standalone = backend_url(base, STANDALONE_PATH)) {
    reply.backend_origin = base;
    reply.standalone_url = std::move(*standalone);
  }
  return reply;
}

shell::Status sign_out_locally(const shell::AppHandle& app) {
  (void)update_tray_attention(app, 0);
  if (auto forgotten = forget_device_token(); !forgotten) return shell::fail("clear failed: " + forgotten.error());
  return navigate_main(app, "index.html");
}

shell::Status solvane_sign_out(const shell::AppHandle& app, shell::Window& window) {
  if (auto gate = require_local_surface(window); !gate) return gate;
  return sign_out_locally(app);
}

}  // namespace solvane
