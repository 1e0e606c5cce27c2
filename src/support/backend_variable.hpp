#pragma once
// The environment variable that points the program at another backend, and
// the wording that tells a user whether a bad backend URL came from it.
#include <string>
#include <string_view>

namespace solvane {

inline constexpr const char* BACKEND_VARIABLE = "MORVEK_SOLVANE_BACKEND";

// The variable's value when it is set and UTF-8, else nullptr; read on every
// call. A value that is not UTF-8 is treated like an unset variable, so a
// mangled environment never becomes the backend's address. Any thread.
const char* usable_backend_variable();

// The parser's failure on a URL built from the backend base, naming the text
// and where the base came from, so that a user can tell which setting to fix:
//   relative URL without a base: "..." (base from MORVEK_SOLVANE_BACKEND)
// Any thread.
std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url);

}  // namespace solvane
