#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/json_string.hpp"
#include "base/sha256_hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace corvane::base {
namespace {

TEST(Hex, TwoLowercaseDigitsPerByteInOrder) {
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_encode(std::array<std::uint8_t, 4>{0x00, 0x0f, 0xab, 0xff}), "000fabff");
  std::vector<std::uint8_t> all(256);
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    all[i] = static_cast<std::uint8_t>(i);
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", i);
    expected += pair;
  }
  EXPECT_EQ(hex_encode(all), expected);
}

// Every byte value: the decoders of escapes, identifiers and keys read
// exactly these sixteen digits in either case and refuse the rest.
TEST(Hex, DigitValuesAndLowercaseTexts) {
  const std::string_view digits = "0123456789abcdef";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    auto lower = digits.find(static_cast<char>(byte >= 'A' && byte <= 'F' ? byte - 'A' + 'a' : byte));
    int expected = lower == std::string_view::npos ? -1 : static_cast<int>(lower);
    EXPECT_EQ(hex_digit_value(c), expected) << byte;
    EXPECT_EQ(is_lower_hex(std::string_view(&c, 1)), expected >= 0 && !(byte >= 'A' && byte <= 'F')) << byte;
  }
  const std::pair<std::string_view, bool> texts[] = {
      {"", true}, {"0123456789abcdef", true}, {"00ff", true}, {"00Ff", false}, {"0x1", false}, {"abc ", false}};
  for (const auto& [text, lower] : texts) EXPECT_EQ(is_lower_hex(text), lower) << text;
}

TEST(Hex, Sha256OfBytesAndOfText) {
  // The FIPS 180-2 examples.
  EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(std::string_view("abc")));
}

// strerror's text of an unknown number lives until the thread's next call,
// which errno_text itself makes: each expected text is copied first.
TEST(ErrnoText, IsTheSystemsDescription) {
  for (int code : {ENOENT, EACCES, ENOSPC, 0, 99999}) {
    const std::string expected = std::strerror(code);
    EXPECT_EQ(errno_text(code), expected) << code;
  }
  const std::string read_only = std::strerror(EROFS);
  errno = EROFS;
  EXPECT_EQ(errno_text(), read_only);
}

// The backup records are written by hand for speed but must stay the bytes
// the JSON library writes, or a record's digest would change with the writer.
TEST(JsonString, MatchesTheJsonLibrarysDump) {
  std::vector<std::string> texts = {"", "plain", "quote \" and backslash \\", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                    "\x7F del stays", "a/b"};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  for (const auto& text : texts) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + nlohmann::json(text).dump()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace corvane::base
