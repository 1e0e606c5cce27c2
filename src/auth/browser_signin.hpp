#pragma once
// The browser half of signing a device in: a PKCE pair, a one-shot listener
// on the loopback interface, the backend's authorize page in the default
// browser, and the one-time code that the browser brings back.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.hpp"
#include "shell/loopback.hpp"

namespace solvane {

inline constexpr std::string_view LOOPBACK_CALLBACK_PATH = "/cb";
// Counted from the start of await_loopback_code; requests that are not the
// callback do not extend it.
inline constexpr std::chrono::seconds SIGNIN_TIMEOUT{300};
// The answer to the browser's callback.
extern const std::string_view SIGNED_IN_PAGE;

struct LoopbackSignin {
  std::string authorize_url;
  std::string verifier;  // secret: never logged
  std::unique_ptr<shell::LoopbackListener> listener;
};

// Builds the authorize page's URL on the base through backend_url, then
// binds the listener to "127.0.0.1:0" through shell::services().loopback and
// completes the authorize URL. A base that check_backend_base refuses binds
// nothing. Failure: the check's text, or the bind's text.
shell::Expected<LoopbackSignin> prepare_loopback_signin(std::string_view backend_base, std::string_view device,
                                                        std::string_view platform);

// Waits for the callback "/cb?...code=..." until SIGNIN_TIMEOUT has passed on
// shell::services().now(); every other request is answered 404. The listener
// is closed before this returns, on every path. Each request gets a line with
// its path (never the query), escaped to printable ASCII and cut to 200
// bytes; after 100 such lines one last line says the rest go unlogged.
// Failure: "sign-in timed out", or the listener's text.
shell::Expected<std::string> await_loopback_code(LoopbackSignin signin);

// The code of an acceptable callback target, or nothing (answered 404).
std::optional<std::string> callback_code(std::string_view target);

// The verifier and the code. Blocks for up to SIGNIN_TIMEOUT: run it on the
// run time's blocking pool. A base that check_backend_base refuses ends the
// sign-in at once, before any listener is bound, with "could not start
// sign-in: " and the check's text, e.g.
//   could not start sign-in: invalid URL: empty host: "http:"
//   (base from MORVEK_SOLVANE_BACKEND)
// The opener gets the authorize URL as the URL parser writes it, and
// "opening browser for consent" is written only when the opener is asked.
// Failure: "could not start sign-in: {}" (the refusal above or the bind's
// text), "could not open browser: {}" (the opener's text), "sign-in failed:
// {}".
shell::Expected<std::pair<std::string, std::string>> run_browser_signin(shell::AppHandle app, std::string backend_base,
                                                                        std::string device, std::string platform);

}  // namespace solvane
