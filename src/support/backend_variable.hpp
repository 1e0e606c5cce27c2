#pragma once
// The environment variable that points the program at another backend, the
// test that a backend base can carry the backend's paths, and the wording
// that tells a user whether a bad backend URL came from the variable.
#include <expected>
#include <string>
#include <string_view>

namespace solvane {

inline constexpr const char* BACKEND_VARIABLE = "MORVEK_SOLVANE_BACKEND";

// The variable's value when it is set and UTF-8, else nullptr; read on every
// call. A value that is not UTF-8 is treated like an unset variable, so a
// mangled environment never becomes the backend's address. Any thread.
const char* usable_backend_variable();

// The parser's failure on a URL built from the backend base, naming the text
// (as loggable_text shows it) and where the base came from, so that a user
// can tell which setting to fix:
//   relative URL without a base: "..." (base from MORVEK_SOLVANE_BACKEND)
// Any thread.
std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url);

// Whether the backend's paths can be appended to `base`: it must be an
// absolute http or https URL with a host of its own, and carry no query or
// fragment, which would swallow every path appended to it. A path prefix is
// fine. Without that test a path appended to "http:" would name the host
// ("http:/api/..." is host "api"), and a base with "?" would send every path
// into the query. Failure: describe_backend_url_failure's text on the base
// cut before any "?" or "#", e.g.
//   invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND)
//   backend address carries a query: "http://h.test" (base from the built-in origin)
// Any thread.
std::expected<void, std::string> check_backend_base(std::string_view base);

// `base` followed by `path` when check_backend_base accepts the base, else
// its failure. Any thread.
std::expected<std::string, std::string> backend_url(std::string_view base, std::string_view path);

}  // namespace solvane
