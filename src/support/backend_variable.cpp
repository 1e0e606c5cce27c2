#include "support/backend_variable.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "support/codec.hpp"

namespace solvane {

const char* usable_backend_variable() {
  const char* env = std::getenv(BACKEND_VARIABLE);
  return env != nullptr && is_valid_utf8(env) ? env : nullptr;
}

std::string describe_backend_url_failure(std::string_view parser_error, std::string_view url) {
  const char* source = usable_backend_variable() ? BACKEND_VARIABLE : "the built-in origin";
  return fmt::format("{}: \"{}\" (base from {})", parser_error, url, source);
}

}  // namespace solvane
