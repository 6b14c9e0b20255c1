/*
 * Checks base64 in both directions: known pairs are encoded and decoded again, every byte value
 * makes a round trip, and damaged texts must be refused. A decode gives either the bytes or a
 * fault text, so the refusal cases compare that text exactly.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Test, EncodesRfc4648Examples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes(plain));
  }
  // Covers all 256 byte values, so every 6-bit symbol and sign-sensitive bytes from 0x80 up pass
  // through both directions. The counter is an int because a uint8_t would wrap before reaching
  // 256.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  // The bits 11111011 11111111 split into 62, 63 and, padded with two zero bits, 60: the symbols
  // +, / and 8.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

// The fault texts are shown to the user inside other messages, so each
// damaged form must name the same fault every time.
TEST(Base64Test, StrictDecodingNamesTheFault) {
  // Symbols are named by decimal byte value and offsets count from zero. In "Zh==" the h stands
  // for 33, binary 100001, whose low four bits belong to no byte and must be zero, so it is
  // refused as the last symbol.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Z!9vZm9v", "Invalid symbol 33, offset 1."},
      {"Zm=vZm9v", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9vZ===", "Invalid symbol 61, offset 5."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
      {"Zm9v\xc3\xa9=", "Invalid symbol 195, offset 4."},
  };
  for (auto [text, fault] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), fault) << text;
  }
}

}  // namespace
}  // namespace corvane
