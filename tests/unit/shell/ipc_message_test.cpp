#include "shell/ipc_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace solvane::shell {
namespace {

TEST(IpcMessage, ReadsTheFieldsTheBridgeSends) {
  struct Case {
    const char* text;
    bool read;
    std::optional<std::string> key, command;
    std::string url;
    nlohmann::json args;
    bool bytes;
  } cases[] = {
      {R"({"key":"k","cmd":"c","args":{"a":[1]},"bytes":false,"url":"solvane://localhost/index.html"})",
       true,
       "k",
       "c",
       "solvane://localhost/index.html",
       {{"a", {1}}},
       false},
      {R"({"key":"k","cmd":"c","args":null,"bytes":true})", true, "k", "c", "", nullptr, true},
      {R"({"key":1,"cmd":["c"],"url":2,"bytes":"yes"})", true, std::nullopt, std::nullopt, "", nullptr, false},
      {R"({})", true, std::nullopt, std::nullopt, "", nullptr, false},
      {R"([{"key":"k"}])", false, {}, {}, "", nullptr, false},
      {R"({"key":"k",)", false, {}, {}, "", nullptr, false},
      {"", false, {}, {}, "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_ipc_message(c.text);
    ASSERT_EQ(m.has_value(), c.read);
    if (!m) continue;
    EXPECT_EQ(m->key, c.key);
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->page_url, c.url);
    EXPECT_EQ(m->args, c.args);
    EXPECT_EQ(m->bytes_payload, c.bytes);
  }
}

// The page chooses how deeply its arguments nest; far deeper than a web view
// lets through must still neither exhaust the stack nor be cut short.
TEST(IpcMessage, ArgumentsNestedAMillionDeepArriveWhole) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string text = R"({"key":"k","cmd":"c","args":)";
  text.append(kDepth, '[');
  text.append(kDepth, ']');
  text += "}";
  auto m = read_ipc_message(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->command, "c");
  std::size_t depth = 0;
  const nlohmann::json* v = &m->args;
  while (v->is_array()) {
    ++depth;
    if (v->empty()) break;
    v = &v->front();
  }
  EXPECT_EQ(depth, kDepth);
}

}  // namespace
}  // namespace solvane::shell
