#pragma once
// The paths the development backend serves.
#include <chrono>
#include <string_view>

#include "auth/endpoints.hpp"

namespace solvane::devbackend {

// The program's own endpoint paths, so the two never drift apart.
inline constexpr std::string_view AUTHORIZE_PATH = endpoints::AUTHORIZE;
// Where the consent page's form posts; not one of the program's paths.
inline constexpr std::string_view APPROVE_PATH = "/quarro/client/authorize/approve";
inline constexpr std::string_view FRAMEWORK_PATH = endpoints::REGISTER_PAGE;
inline constexpr std::string_view REGISTER_PATH = endpoints::REGISTER_API;
// The review surface is served whatever its query.
inline constexpr std::string_view STANDALONE_PATH = endpoints::STANDALONE.substr(0, endpoints::STANDALONE.find('?'));
inline constexpr std::string_view ATTENTION_PATH = endpoints::ATTENTION;
inline constexpr std::string_view ADMIN_STATE_PATH = "/__admin/state";

inline constexpr std::string_view SESSION_COOKIE = "solvane_session";

// The review page fetches itself this often, with this header set, to keep
// its counts current.
inline constexpr std::string_view REVIEW_REFRESH_HEADER = "X-Solvane-Refresh";
inline constexpr std::chrono::milliseconds REVIEW_REFRESH_INTERVAL{3000};

}  // namespace solvane::devbackend
