#pragma once
// The environment variable that points the program at another backend, the
// test that a backend base can carry the backend's paths, and the way lines
// and failure texts show a backend address.
#include <expected>
#include <string>
#include <string_view>

namespace solvane {

inline constexpr const char* BACKEND_VARIABLE = "MORVEK_SOLVANE_BACKEND";

// The variable's value when it is set and UTF-8, else nullptr; read on every
// call. A value that is not UTF-8 is treated like an unset variable, so a
// mangled environment never becomes the backend's address. Any thread.
const char* usable_backend_variable();

// Where the backend base comes from, as failure texts name it:
// "MORVEK_SOLVANE_BACKEND" while usable_backend_variable() gives a value, else
// "the built-in origin". Any thread.
const char* backend_base_source();

// A backend address (a base, or a URL built on one) as a line or a failure
// text may show it: without user information, which may hold a password,
// and without query or fragment, then as loggable_text shows it. User
// information is whatever any reader of the text could take for it, found
// on the text as the URL parser reads it (leading and trailing blanks and
// control bytes, and every tab and line break, dropped first), whatever
// stands before the scheme: the authority after the first ":" that a "/" or
// "\" follows, and, read without a scheme as libcurl and address bars read
// "alice:secret@h.test", the text from its start; each up to its last "@",
// the authority ending at the first "/", "?" or "#" (a "\" does not end it,
// since libcurl and browsers' address bars read it apart). Where user
// information was left out, the text says so:
//   http://127.0.0.1:5000 (user information left out)
// Any thread.
std::string shown_backend_address(std::string_view address);

// The parser's failure on a URL built from the backend base, naming the text
// (as shown_backend_address shows it) and where the base came from, so that
// a user can tell which setting to fix; with `advice`, what to write
// instead:
//   relative URL without a base: "..." (base from MORVEK_SOLVANE_BACKEND)
//   backend address carries user information: "http://h.test"
//   (base from MORVEK_SOLVANE_BACKEND, user information left out)
//   backend address is not written in its standard form: "HTTP://h.test"
//   (base from MORVEK_SOLVANE_BACKEND); write it as http://h.test
// Any thread.
std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url,
                                         std::string_view advice = {});

// Whether the backend's paths can be appended to `base` and every reader of
// the result finds the same host there. The base must be an absolute http or
// https URL with a host of its own; carry no user information (a page's
// origin never has any, so a sign-in on it could not complete, and it would
// put a password in every request), no query and no fragment (which would
// swallow every path appended to it); be written exactly as the URL parser
// writes it, a trailing "/" aside (so a capital scheme, a blank, a
// backslash, a default port, "." or ".." segments, or a host that the
// parser rewrites are refused: each is read one way here and another way by
// a browser, a launcher or libcurl); and name a host that libcurl, which
// carries the requests, reads as the parser does. A path prefix is fine.
// Failure: describe_backend_url_failure's text on the base, with the form to
// write instead where the parser has one of its own, or the address with its
// scheme where it was written without one, e.g.
//   invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND)
//   relative URL without a base: "127.0.0.1:5000" (base from
//   MORVEK_SOLVANE_BACKEND); write it with its scheme, as http://127.0.0.1:5000
//   backend address carries a query: "http://h.test" (base from the built-in origin)
// Any thread.
std::expected<void, std::string> check_backend_base(std::string_view base);

// `text` without any "/" at its end. Any thread.
std::string_view without_trailing_slashes(std::string_view text);

// The URL of `path` (one of the backend's paths) on `base`, when
// check_backend_base accepts the base; else its failure. The URL is written
// as the URL parser writes it: whatever is handed a backend URL (the HTTP
// client, a navigation, the browser) gets this text. Any thread.
std::expected<std::string, std::string> backend_url(std::string_view base, std::string_view path);

}  // namespace solvane
