#pragma once
// The backend's paths, appended to the backend base URL. The program reaches
// the backend only through these.
#include <string_view>

namespace solvane::endpoints {

// Opened in the browser with the query keys challenge, redirect, device and
// platform; after consent the browser comes back to the loopback redirect.
inline constexpr std::string_view AUTHORIZE = "/quarro/client/authorize";
// The backend page the main window is sent to after the browser round-trip;
// the register script completes the registration there.
inline constexpr std::string_view REGISTER_PAGE = "/framework";
// POSTed to by the register script from the backend page, with its cookies.
inline constexpr std::string_view REGISTER_API = "/api/quarro/client/register";
// The review surface shown once a device token is stored.
inline constexpr std::string_view STANDALONE = "/quarro/standalone?focus=decisions";
// GET by the poller with the bearer device token.
inline constexpr std::string_view ATTENTION = "/api/quarro/client/attention";

}  // namespace solvane::endpoints
