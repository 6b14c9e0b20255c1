#include "base/white_space.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace corvane {
namespace {

// The foundation writes the White_Space list out so as to link no Unicode
// library; it must still be Unicode's.
TEST(TextTest, TheFoundationsWhiteSpaceIsUnicodes) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(base::is_white_space(static_cast<char32_t>(c)), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0)
        << std::hex << c;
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
