#pragma once
// Shared set-up of the main-module tests: fake services, a fake application
// with the window `main`, captured log lines, and a controlled backend
// variable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "credentials/token_store.hpp"
#include "fakes/fakes.hpp"
#include "unit/backend_bases.hpp"

namespace solvane::testing {

using Calls = std::vector<std::string>;

// What the tests expect of the window: the standalone surface of the test
// backend, and the three calls that bring it forward.
inline const std::string kStandalone = "navigate http://127.0.0.1:5000/quarro/standalone?focus=decisions";
inline const Calls kBringForward = {"show", "unminimize", "set_focus"};

inline Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_token(std::nullopt);
    app = std::make_shared<fakes::FakeApp>();
  }
  void TearDown() override {
    app->stop_runtime();
    set_session_token(std::nullopt);
  }

  void store_token(const std::string& token = "device-token-1") {
    services.vault->put(std::string(CREDENTIAL_SERVICE), std::string(CREDENTIAL_ACCOUNT), token);
  }
  void clear_token() {
    set_session_token(std::nullopt);
    if (auto entry = services.vault->open(CREDENTIAL_SERVICE, CREDENTIAL_ACCOUNT)) (void)(*entry)->remove();
  }
  void set_signed_in(bool signed_in) {
    if (signed_in) {
      store_token();
    } else {
      clear_token();
    }
  }
  std::shared_ptr<fakes::FakeWindow> add_main(bool visible = true) {
    auto w = app->add_window("main");
    w->set_visible(visible);
    return w;
  }
  // Log lines of one tag, without the "[tag] " prefix.
  std::vector<std::string> lines_of(std::string_view tag) const {
    std::vector<std::string> out;
    const std::string prefix = "[" + std::string(tag) + "] ";
    for (auto& l : log.lines())
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }

  fakes::FakeServices services;
  fakes::LogCapture log;
  BackendVariable backend{std::string("http://127.0.0.1:5000")};
  std::shared_ptr<fakes::FakeApp> app;
};

}  // namespace solvane::testing
