#pragma once
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace solvane::testing {

inline nlohmann::json load_testdata(const std::string& name) {
  std::ifstream in(std::string(SOLVANE_TESTDATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing test data " + name);
  return nlohmann::json::parse(in);
}

}  // namespace solvane::testing
