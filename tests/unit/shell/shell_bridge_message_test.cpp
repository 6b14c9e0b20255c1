/*
 * Checks that a JSON text is parsed into a command name and an arguments object, and that
 * malformed, wrongly shaped or too deeply nested texts get one and the same error.
 */
#include "shell/bridge_message.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;

TEST(BridgeMessage, ReadsTheCommandAndItsArguments) {
  auto call = parse_bridge_call(R"({"cmd":"get_status","args":{"projectPath":"/p"}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->name, "get_status");
  EXPECT_EQ(call->args, nlohmann::json({{"projectPath", "/p"}}));

  // Arguments may be left out; the caller then gets an empty object, not null.
  auto bare = parse_bridge_call(R"({"cmd":"get_edition"})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(BridgeMessage, RefusesWhatTheRunnerRefuses) {
  // Placed inside the message and its args object, these arrays reach 258 levels. The accepted
  // case below reaches 202.
  const std::string nested_256 = std::string(256, '[') + std::string(256, ']');
  // The zero byte is appended as a character, because a string built from a literal would end at
  // it.
  const std::string with_nul = std::string(R"({"cmd":"get_edition"})") + '\0' + "trailing";
  const std::string cases[] = {
      "",
      "not json",
      R"(["get_edition"])",
      R"({"args":{}})",
      R"({"cmd":7})",
      with_nul,
      std::string(R"({"cmd":"get_edition")") + '\0' + "}",
      R"({"cmd":"get_status","args":{"p":)" + nested_256 + "}}",
      std::string(100000, '{'),
  };
  for (const auto& text : cases) {
    auto call = parse_bridge_call(text);
    ASSERT_FALSE(call.has_value()) << text.substr(0, 40);
    EXPECT_EQ(call.error(), "invalid bridge message");
  }
  // Deep, but under the limit: an ordinary argument.
  auto deep = parse_bridge_call(R"({"cmd":"get_status","args":{"p":)" + std::string(200, '[') + std::string(200, ']') + "}}");
  EXPECT_TRUE(deep.has_value()) << (deep ? "" : deep.error().text());
}
