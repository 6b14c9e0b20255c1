#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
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
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

// The fault texts are shown to the user inside other messages, so each
// damaged form must name the same fault every time.
TEST(Base64Test, StrictDecodingNamesTheFault) {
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

// Every room and tool once kept a decoder of its own; these are the texts
// all of them were measured to accept and refuse alike, so a change to the
// one decoder that moves a text across the line shows here.
TEST(Base64Test, AcceptsOnlyCanonicalPaddedText) {
  const std::vector<std::string> accepted = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "+/8=", "//8=", "AAAA"};
  const std::vector<std::string> refused = {
      // padding missing, extra, misplaced or inside the text
      "Zg", "Zg=", "Zg===", "Zm9", "Z===", "====", "=", "Zg==Zm9v", "Zm=v", "Zm9v=", "Zm9v====", "Zg=A", "Z=g=",
      // white space anywhere
      " Zm9v", "Zm9v ", "Zm9v\n", "Zm\n9v", "Zm9v\r\n", "\tZg==",
      // a length no group count gives
      "Z", "Zm9vZ", "Zm9vZm", "Zm9vZm9",
      // symbols outside the standard alphabet (the URL-safe ones among them)
      "Zm9-", "Zm9_", "Z!9v", std::string("Zm9\0", 4), "Zm9\xc3\xa9", "Zm9v\xff",
      // bits after the last byte
      "Zh==", "Zm9=", "AB==", "AAB=", "Zm9vZh==", "//9="};
  for (const auto& text : accepted) {
    auto decoded = base64_decode_checked(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(base64_encode(*decoded), text);
  }
  for (const auto& text : refused) EXPECT_FALSE(base64_decode_checked(text)) << text;
}

TEST(Base64Test, FaultCarriesKindOffsetAndSymbol) {
  using Kind = Base64Fault::Kind;
  const struct {
    std::string_view text;
    Kind kind;
    std::size_t offset;
    std::uint8_t symbol;
  } cases[] = {
      {"Zm9v!", Kind::invalid_symbol, 4, '!'},
      {"Zm9vZ", Kind::invalid_length, 5, 0},
      {"Zm9=", Kind::invalid_last_symbol, 2, '9'},
      {"Zg", Kind::invalid_padding, 0, 0},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode_checked(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
    EXPECT_EQ(decoded.error().symbol, c.symbol) << c.text;
  }
}

}  // namespace
}  // namespace corvane::base
