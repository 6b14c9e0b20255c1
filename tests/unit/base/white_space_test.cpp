#include "base/white_space.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnlyOnTheSideAsked) {
  struct Case {
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"  *.psd ", "*.psd", "*.psd ", "  *.psd"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      // no-break space, ideographic space
      {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},
      // line and paragraph separators, next line
      {"\xE2\x80\xA8x\xE2\x80\xA9\xC2\x85", "x", "x\xE2\x80\xA9\xC2\x85", "\xE2\x80\xA8x"},
      // a zero-width space is not White_Space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"a b", "a b", "a b", "a b"},
      {" \xE3\x80\x80 ", "", "", ""},
      {"", "", "", ""},
      // a stray byte, or a space's bytes cut short, is not white space
      {"\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF"},
      {"x \x80\x80\x80\x80", "x \x80\x80\x80\x80", "x \x80\x80\x80\x80", "x \x80\x80\x80\x80"},
      {"\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x"},
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace corvane::base
