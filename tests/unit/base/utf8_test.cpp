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
    if (c.step.valid) {
      EXPECT_EQ(step.scalar, c.step.scalar) << testing::PrintToString(c.text);
    }
  }
}

// The loose reader decodes well-formed sequences like the strict one, takes
// what a lead announces without checking it, and reads a stray or cut byte
// as its own value, so orderings and matches never drop a byte.
// Every length's first and last scalar, written and read back.
TEST(Utf8, WrittenScalarsReadBackWithTheirLength) {
  for (char32_t scalar : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFF', U'\x10000',
                          U'\x10FFFF'}) {
    std::string out = "x";
    append_utf8(out, scalar);
    Utf8Step step = next_utf8(out, 1);
    EXPECT_TRUE(step.valid) << std::hex << static_cast<std::uint32_t>(scalar);
    EXPECT_EQ(step.scalar, scalar);
    EXPECT_EQ(1 + step.length, out.size());
  }
}

TEST(Utf8, LooseCodePointsTakeWhatTheLeadAnnounces) {
  const struct {
    std::string_view text;
    char32_t value;
    std::size_t length;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE6\x97\xA5", 0x65E5, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x80", 0x80, 1},                     // stray continuation byte
      {"\xC3", 0xC3, 1},                     // cut by the end of the text
      {"\xF0\x9F\x98", 0xF0, 1},
      {"\xC0\x80", 0, 2},                    // overlong, taken as announced
      {"\xC3" "A", (0x03 << 6) | 0x01, 2},   // the second byte is no continuation, taken all the same
      {"\xFF\x80\x80\x80", 0x07 << 18, 4},
  };
  for (const auto& c : cases) {
    CodePoint point = loose_code_point(c.text, 0);
    EXPECT_EQ(point.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(point.length, c.length) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(loose_code_point("ab\xC3\xA9", 2).value, 0xE9u);
}

// A length cast to int32_t once made a text of 2 GiB or more pass unread
// (the length turned negative) or read only its first bytes (past 4 GiB it
// wrapped). The invalid byte stands where such a reader stops, so the check
// needs no scan of the gigabytes: the pages are never written but one, and
// cost no memory.
TEST(Utf8, ChecksTextsPastWhatAnInt32Counts) {
  const std::size_t gib = std::size_t{1} << 30;
  const std::size_t size = 4 * gib + 8192;
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto* bytes = static_cast<char*>(pages);
  const struct {
    std::size_t start, length, invalid_at;
  } cases[] = {
      {0, 2 * gib + 4096, 0},    // as an int32_t, negative
      {4096, 4 * gib + 1, 1},    // as an int32_t, 1
  };
  for (const auto& c : cases) {
    bytes[c.start + c.invalid_at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(std::string_view(bytes + c.start, c.length))) << c.length;
  }
  ::munmap(pages, size);
}

}  // namespace
}  // namespace corvane::base
