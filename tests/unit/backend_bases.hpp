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
};

// A base without a host of its own would let an appended path name one
// ("http:/api/..." is host "api"); a query or fragment would swallow every
// path appended.
inline const BackendBaseCase BACKEND_BASES[] = {
    {"http://", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"https://", "https:", R"(invalid URL: empty host: "https:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:/", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http:///", "http:", R"(invalid URL: empty host: "http:" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http://h.test?x", "http://h.test?x",
     R"(backend address carries a query: "http://h.test" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http://h.test#x", "http://h.test#x",
     R"(backend address carries a fragment: "http://h.test" (base from MORVEK_SOLVANE_BACKEND))"},
    {"http://127.0.0.1:5000", "http://127.0.0.1:5000", ""},
    {"http://127.0.0.1:5000/solvane/", "http://127.0.0.1:5000/solvane", ""},
    {"https://h.test", "https://h.test", ""},
};

}  // namespace solvane::testing
