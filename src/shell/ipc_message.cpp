#include "shell/ipc_message.hpp"

namespace solvane::shell {

std::optional<IpcMessage> read_ipc_message(std::string_view text) {
  // The parser keeps its own stack of open values on the heap.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;

  IpcMessage out;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.key = text_of("key");
  out.command = text_of("cmd");
  out.page_url = text_of("url").value_or(std::string());
  // Moved: a copy of nested values recurses once per level.
  if (const auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  const auto bytes = message.find("bytes");
  out.bytes_payload = bytes != message.end() && bytes->is_boolean() && bytes->get<bool>();
  return out;
}

}  // namespace solvane::shell
