#pragma once
// The message the page's bridge script posts for one IPC call, as the JSON
// text the web view hands over.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::shell {

struct IpcMessage {
  std::optional<std::string> key;      // the bridge's per-process key
  std::optional<std::string> command;  // the command name
  std::string page_url;                // empty when the page did not say
  nlohmann::json args;                 // null when absent
  bool bytes_payload = false;
};

// Reads a message; nothing for text that is not a JSON object. The page
// chooses the arguments, nesting included: nothing here recurses on their
// depth, and they are moved out of the message, never copied.
std::optional<IpcMessage> read_ipc_message(std::string_view text);

}  // namespace solvane::shell
