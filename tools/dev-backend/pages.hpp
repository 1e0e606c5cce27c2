#pragma once
// The HTML pages of the development backend. Every value from outside is
// escaped here, so callers pass raw texts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::devbackend {

// The consent page of the authorize path: names the device and platform and
// posts `consent_id` back to APPROVE_PATH when the user approves.
std::string consent_page(std::string_view device, std::string_view platform, std::string_view consent_id);

// A refusal shown in the browser.
std::string error_page(std::string_view heading, std::string_view message);

// The register page; the program's own register script does the work there.
std::string framework_page();

// Body of the redirect that sends the browser back to the program.
std::string returning_page(std::string_view location);

struct ReviewView {
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::string> attention_version;
  // The device label of the session cookie the page was opened with.
  std::optional<std::string> session_device;
};
std::string standalone_page(const ReviewView& view);

}  // namespace solvane::devbackend
