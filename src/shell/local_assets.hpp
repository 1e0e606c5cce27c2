#pragma once
// How the shell addresses its local pages: "solvane://localhost/<path>".
// The pages served under this scheme are the program's local surface.
#include <string_view>

namespace solvane::shell {

inline constexpr std::string_view LOCAL_SCHEME = "solvane";
inline constexpr std::string_view LOCAL_HOST = "localhost";
// The prefix of every local asset URL: scheme, "://", host and "/".
inline constexpr std::string_view LOCAL_ASSET_PREFIX = "solvane://localhost/";
// The page global through which scripts reach native commands:
// window.__SOLVANE_SHELL__.core.invoke(command, args) -> Promise.
inline constexpr std::string_view GLOBAL_API_OBJECT = "__SOLVANE_SHELL__";

}  // namespace solvane::shell
