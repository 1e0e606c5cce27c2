#pragma once
// MORVEK_SOLVANE_BACKEND for one scope, and the backend bases that every
// place which builds a URL on the base is tried with.
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/backend_variable.hpp"

namespace solvane::testing {

// Sets or unsets MORVEK_SOLVANE_BACKEND for one scope and restores it.
class BackendVariable {
 public:
  explicit BackendVariable(std::optional<std::string> value) {
    if (const char* old = ::getenv(BACKEND_VARIABLE)) saved_ = old;
    set(value);
  }
  ~BackendVariable() { set(saved_); }
  BackendVariable(const BackendVariable&) = delete;
  BackendVariable& operator=(const BackendVariable&) = delete;

  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(BACKEND_VARIABLE, value->c_str(), 1);
    } else {
      ::unsetenv(BACKEND_VARIABLE);
    }
  }

 private:
  std::optional<std::string> saved_;
};

struct BackendBaseCase {
  std::string variable;  // the value of MORVEK_SOLVANE_BACKEND
  std::string base;      // what backend_base_url makes of it
  std::string refusal;   // check_backend_base's text; empty for a usable base
  std::string shown{};   // how lines show the base; empty when as it is

  std::string shown_base() const { return shown.empty() ? base : shown; }
};

// A base without a host of its own would let an appended path name one
// ("http:/api/..." is host "api"); a query or fragment would swallow every
// path appended. A base that is not written as the parser writes it is read
// one way here and another way by the browser or libcurl; user information
// would put a password in lines and requests, and a page's origin never
// carries it.
inline const BackendBaseCase BACKEND_BASES[] = {
    {"http://", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"https://", "https:", R"(invalid URL: empty host: "https:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:/", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:///", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http://h.test?x", "http://h.test?x",
     R"(backend address carries a query: "http://h.test" (base from MORVEK_SOLVANE_BACKEND))", "http://h.test"},
    {"http://h.test#x", "http://h.test#x",
     R"(backend address carries a fragment: "http://h.test" (base from MORVEK_SOLVANE_BACKEND))", "http://h.test"},
    // Host 127.0.0.1 to the parser, host evil.test with user information to
    // libcurl and to a browser handed the raw text.
    {"http://127.0.0.1:5000\\@evil.test", "http://127.0.0.1:5000\\@evil.test",
     R"(backend address carries user information: "http://evil.test" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     "http://evil.test (user information left out)"},
    {"http://user@127.0.0.1:5000", "http://user@127.0.0.1:5000",
     R"(backend address carries user information: "http://127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     "http://127.0.0.1:5000 (user information left out)"},
    {"http://user:pw@127.0.0.1:5000/", "http://user:pw@127.0.0.1:5000",
     R"(backend address carries user information: "http://127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     "http://127.0.0.1:5000 (user information left out)"},
    {"HTTP://127.0.0.1:5000", "HTTP://127.0.0.1:5000",
     R"(backend address is not written in its standard form: "HTTP://127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND); write it as http://127.0.0.1:5000)"},
    // A launcher or a copied line leaves a blank at the end.
    {"http://127.0.0.1:5000 ", "http://127.0.0.1:5000 ",
     R"(backend address is not written in its standard form: "http://127.0.0.1:5000 " )"
     R"((base from MORVEK_SOLVANE_BACKEND); write it as http://127.0.0.1:5000)"},
    {"http://H.test:80/a/./b/../c", "http://H.test:80/a/./b/../c",
     R"(backend address is not written in its standard form: "http://H.test:80/a/./b/../c" )"
     R"((base from MORVEK_SOLVANE_BACKEND); write it as http://h.test/a/c)"},
    // The full-width grave accent maps to "`", which the URL standard allows
    // in a host name and libcurl refuses.
    {"http://\xEF\xBD\x80", "http://\xEF\xBD\x80",
     R"(backend address names a host the HTTP client cannot use: "http://%EF%BD%80" )"
     R"((base from MORVEK_SOLVANE_BACKEND))",
     "http://%EF%BD%80"},
    // A blank in front (a launcher, a copied line), a tab inside the scheme
    // and a line break between its slashes: the parser drops them, so the
    // password is found where the parser finds it.
    {" http://user:pw@127.0.0.1:5000", " http://user:pw@127.0.0.1:5000",
     R"(backend address carries user information: " http://127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     " http://127.0.0.1:5000 (user information left out)"},
    {"ht\ttp://user:pw@127.0.0.1:5000", "ht\ttp://user:pw@127.0.0.1:5000",
     R"(backend address carries user information: "ht%09tp://127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     "ht%09tp://127.0.0.1:5000 (user information left out)"},
    {"http:/\n/user:pw@127.0.0.1:5000", "http:/\n/user:pw@127.0.0.1:5000",
     R"(backend address carries user information: "http:/%0A/127.0.0.1:5000" )"
     R"((base from MORVEK_SOLVANE_BACKEND, user information left out))",
     "http:/%0A/127.0.0.1:5000 (user information left out)"},
    // The forms users type most, without a scheme.
    {"127.0.0.1:5000", "127.0.0.1:5000",
     R"(relative URL without a base: "127.0.0.1:5000" (base from MORVEK_SOLVANE_BACKEND); )"
     R"(write it with its scheme, as http://127.0.0.1:5000)"},
    {"localhost:5000/", "localhost:5000",
     R"(scheme "localhost" is neither http nor https: "localhost:5000" (base from MORVEK_SOLVANE_BACKEND); )"
     R"(write it with its scheme, as http://localhost:5000)"},
    {"http://127.0.0.1:5000", "http://127.0.0.1:5000", ""},
    {"http://127.0.0.1:5000/solvane/", "http://127.0.0.1:5000/solvane", ""},
    {"https://h.test", "https://h.test", ""},
};

}  // namespace solvane::testing
