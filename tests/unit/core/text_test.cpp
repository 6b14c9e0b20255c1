#include "core/text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  *.psd ", "*.psd"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                 // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9\xC2\x85", "x"},     // line and paragraph separators, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // zero-width space is not White_Space
      {"a b", "a b"},
      {" \xE3\x80\x80 ", ""},
      {"", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},                 // a stray byte is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(TextTest, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("Thumbs.DB"), "thumbs.db");
  EXPECT_EQ(to_lower("ÄÖÜ"), "äöü");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // one letter becomes two scalars
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");   // final sigma
}

TEST(TextTest, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("保存ポイント"), 6u);
  EXPECT_EQ(count_scalars("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(count_scalars("a\xFF" "b"), 3u);
}

TEST(TextTest, Utf8CheckRefusesEveryIllFormedSequence) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", true},  // two-, three- and four-byte forms
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xEF\xBF\xBF", true},                          // a noncharacter is still well formed
      {"\x80", false},                                 // stray continuation byte
      {"\xE3\x81", false},                             // cut off at the end
      {"\xC3x", false},                                // missing continuation byte
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\x80", false},                         // overlong three-byte form
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"ok\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace corvane
