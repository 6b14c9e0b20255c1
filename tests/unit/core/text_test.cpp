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

}  // namespace
}  // namespace corvane
