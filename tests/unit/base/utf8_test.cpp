#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::base {
namespace {

const std::string r = "\xEF\xBF\xBD";

// A text is valid exactly when lossy decoding leaves it as it is; each
// invalid case says how many U+FFFD replace which bytes.
TEST(Utf8, ValidityAndLossyDecodingAgree) {
  struct Case {
    std::string text;
    std::optional<std::string> lossy;  // none: the text is valid and stays as it is
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"plain/ascii", {}},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", {}},  // two-, three- and four-byte forms
      {std::string("nul\0inside", 10), {}},
      {"\xF4\x8F\xBF\xBF", {}},                      // U+10FFFF
      {"\xEF\xBF\xBF", {}},                          // a noncharacter is still well formed
      {"\xED\x9F\xBF", {}},                          // the last value before the surrogates
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80", r},                                   // stray continuation byte
      {"\xC3", r},                                   // cut short at the end
      {"\xF0\x9F\x98", r},                           // one replacement for the whole cut sequence
      {"\xE6\x97" "x", r + "x"},                     // missing continuation byte
      {"\xC0\x80", r + r},                           // overlong NUL
      {"\xC0\xAF", r + r},
      {"\xE0\x80\x80", r + r + r},                   // overlong three-byte form: the lead alone
      {"\xE0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},                   // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},   // five-byte forms are gone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), !c.lossy) << testing::PrintToString(c.text);
    EXPECT_EQ(lossy_utf8(c.text), c.lossy.value_or(c.text)) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, StepsGiveScalarsAndMaximalSubparts) {
  const struct {
    std::string_view text;
    Utf8Step step;
  } cases[] = {
      {"A", {U'A', 1, true}},
      {"\xC3\xA9", {0xE9, 2, true}},
      {"\xE6\x97\xA5", {0x65E5, 3, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}},
      {"\xF0\x9F\x98" "A", {0, 3, false}},
      {"\xE0\x9F\x80", {0, 1, false}},
      {"\xFF", {0, 1, false}},
  };
  for (const auto& c : cases) {
    Utf8Step step = next_utf8(c.text, 0);
    EXPECT_EQ(step.valid, c.step.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(step.length, c.step.length) << testing::PrintToString(c.text);
    if (c.step.valid) EXPECT_EQ(step.scalar, c.step.scalar) << testing::PrintToString(c.text);
  }
}

// A length past what an int32_t counts once turned negative and made the
// whole text pass unread. The pages are never written but the last, so the
// text costs no memory.
TEST(Utf8, ReadsATextLongerThanTwoGibibytesToItsEnd) {
  const std::size_t size = (std::size_t{1} << 31) + 4096;
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* bytes = static_cast<char*>(pages);
  std::string_view text(bytes, size);
  EXPECT_TRUE(is_valid_utf8(text));
  bytes[size - 1] = '\xFF';
  EXPECT_FALSE(is_valid_utf8(text));
  ::munmap(pages, size);
}

}  // namespace
}  // namespace corvane::base
