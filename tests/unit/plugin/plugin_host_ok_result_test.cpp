/*
 * Checks how decode_ok_result turns a plugin's JSON reply into success or an error, for text and
 * for raw bytes. Two tables separate well-formed replies, where a false ok carries the plugin's
 * own message, from unreadable ones, where the error describes the parsing problem behind a fixed
 * prefix.
 */
#include "plugin/ok_result.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

using namespace corvane::plugin;

namespace {

// The prefix keeps a failure with an empty message, "error: ", distinct from success.
std::string outcome(std::string_view reply) {
  auto result = decode_ok_result(reply);
  return result ? "ok" : "error: " + result.error().text();
}

}  // namespace

// A missing or null error falls back to "operation failed", while an empty string is kept as it
// is. In the array form position decides: ok first, then an optional error.
TEST(PluginOkResult, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view reply;
    std::string expected;
  } cases[] = {
      {R"({"ok":true})", "ok"},
      {R"({"ok":true,"error":"ignored"})", "ok"},
      {R"({"ok":false})", "error: operation failed"},
      {R"({"ok":false,"error":null})", "error: operation failed"},
      {R"({"ok":false,"error":""})", "error: "},
      {R"({"ok":false,"error":"denied","extra":[1,2]})", "error: denied"},
      {R"([false,"denied"])", "error: denied"},
      {R"([true])", "ok"},
      {R"([false,null])", "error: operation failed"},
      {"{\"ok\":true}\n \t", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.reply), c.expected) << c.reply;
}

// A repeated key is refused rather than letting the last one win, and text after the JSON value is
// an error although trailing whitespace is not.
TEST(PluginOkResult, UnreadableRepliesNameTheReader) {
  struct Case {
    std::string_view reply;
    std::string_view message_part;
  } cases[] = {
      {R"({"error":"x"})", "missing field `ok`"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"({"ok":"true"})", "expected a boolean"},
      {R"({"ok":false,"error":5})", "expected a string"},
      {R"("yes")", "expected struct OkResult"},
      {R"([])", "invalid length 0"},
      {R"([true,null,1])", "invalid length 3"},
      {R"({"ok":true} x)", "at line 1"},
      {"", "at line 1"},
  };
  for (const auto& c : cases) {
    auto result = decode_ok_result(c.reply);
    ASSERT_FALSE(result) << c.reply;
    EXPECT_TRUE(result.error().text().starts_with("invalid plugin response JSON: ")) << result.error();
    EXPECT_NE(result.error().text().find(c.message_part), std::string::npos) << c.reply << " -> " << result.error();
  }
}

TEST(PluginOkResult, ReadsBytes) {
  std::vector<std::uint8_t> bytes{'[', 'f', 'a', 'l', 's', 'e', ',', '"', 'n', 'o', '"', ']'};
  auto result = decode_ok_result(std::span<const std::uint8_t>(bytes));
  ASSERT_FALSE(result);
  // A successful decode still yields an error here, because the bytes spell [false,"no"].
  EXPECT_EQ(result.error(), "no");
}
