#include "core/error.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {
namespace {

// A text from outside is read once: its listed code becomes the code, and
// the text form made again is the text that came in, whatever it held.
TEST(ErrorTest, AnOutsideTextIsReadOnceAndMadeAgainUnchanged) {
  struct Case {
    std::string_view text;
    std::optional<ErrorCode> code;
    std::string_view message;
  };
  const Case cases[] = {
      {"notFound::no such object", codes::not_found, "no such object"},
      {"notFound::", codes::not_found, ""},
      {"notFound::a::b", codes::not_found, "a::b"},  // only the first separator parts
      {"cloudServerError::notFound::x", codes::cloud_server_error, "notFound::x"},
      {"notFoundHere::x", std::nullopt, "notFoundHere::x"},  // a code the list lacks stays text
      {"NotFound::x", std::nullopt, "NotFound::x"},
      {"xnotFound::x", std::nullopt, "xnotFound::x"},
      {"::x", std::nullopt, "::x"},
      {"notFound", std::nullopt, "notFound"},  // a bare word carries no code
      {"notFound: x", std::nullopt, "notFound: x"},
      {"invalid args `path` for command `open`: missing", std::nullopt, "invalid args `path` for command `open`: missing"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Error error = Error::from_text(c.text);
    EXPECT_EQ(error.code(), c.code) << c.text;
    EXPECT_EQ(error.message(), c.message) << c.text;
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", error), c.text);
  }
}

TEST(ErrorTest, HasCodeComparesCodesAlone) {
  struct Case {
    Error error;
    ErrorCode asked;
    bool has;
  };
  const Case cases[] = {
      {Error(codes::not_found, "x"), codes::not_found, true},
      {Error(codes::not_found, "x"), codes::cancelled, false},
      {Error(codes::cancelled, "x"), codes::backup_cancelled, false},
      {Error(codes::cloud_server_error, "notFound::x"), codes::not_found, false},  // the message is no code
      {Error::without_code("notFound::x"), codes::not_found, false},  // a text never becomes a code by itself
      {Error::from_text("backupCancelled::stopped"), codes::backup_cancelled, true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_code(c.error, c.asked), c.has) << c.error;
}

TEST(ErrorTest, TheTextFormIsCodeAndMessageOrTheFixedTextAlone) {
  EXPECT_EQ(Error(codes::backup_file_too_large, "a/b.psd").text(), "backupFileTooLarge::a/b.psd");
  EXPECT_EQ(fail(codes::no_remote, "").error().text(), "noRemote::");
  EXPECT_EQ(fail_without_code("Command open not found").error().text(), "Command open not found");
  EXPECT_EQ(Error(codes::unknown, "a").followed_by(" (b)").text(), "unknown::a (b)");
  EXPECT_EQ(Error::without_code("a").followed_by(" (b)").text(), "a (b)");
  // A failure told inside another's message shows its text form there.
  EXPECT_EQ(Error(codes::sync_failed, fmt::format("push: {}", Error(codes::branch_advanced, "x"))).text(),
            "syncFailed::push: branchAdvanced::x");
  EXPECT_EQ(Error(codes::not_found, "x"), Error::from_text("notFound::x"));
  EXPECT_NE(Error::without_code("notFound::x"), Error::from_text("notFound::x"));
}

}  // namespace
}  // namespace corvane
