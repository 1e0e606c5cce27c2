#pragma once
// The paths the development backend serves.
#include <string_view>

namespace solvane::devbackend {

inline constexpr std::string_view AUTHORIZE_PATH = "/quarro/client/authorize";
// Where the consent page's form posts; not one of the program's paths.
inline constexpr std::string_view APPROVE_PATH = "/quarro/client/authorize/approve";
inline constexpr std::string_view FRAMEWORK_PATH = "/framework";
inline constexpr std::string_view REGISTER_PATH = "/api/quarro/client/register";
inline constexpr std::string_view STANDALONE_PATH = "/quarro/standalone";
inline constexpr std::string_view ATTENTION_PATH = "/api/quarro/client/attention";
inline constexpr std::string_view ADMIN_STATE_PATH = "/__admin/state";

inline constexpr std::string_view SESSION_COOKIE = "solvane_session";

}  // namespace solvane::devbackend
