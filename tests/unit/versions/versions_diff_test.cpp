/*
 * Checks how two texts are compared: first the verdicts that can settle a comparison without
 * lines, then the line records with their tags, numbers and skipped stretches. numbered builds
 * inputs with a known change, and tags turns the records into short words that can be compared as
 * a list.
 */
#include "versions/text_diff.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane {
namespace {

std::string numbered(int count, int changed = -1) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += i == changed ? "changed\n" : fmt::format("line {}\n", i);
  return text;
}

std::vector<std::string> tags(const VersionDiff& diff) {
  std::vector<std::string> out;
  for (const auto& line : diff.lines) out.push_back(line.tag == "skip" ? fmt::format("skip {}", line.skipped) : line.tag);
  return out;
}

TEST(TextDiffTest, VerdictsBeforeAnyLine) {
  EXPECT_EQ(diff_texts("", "").status, "identical");
  // Equality is decided before text is tested for: the same two bytes on both sides are identical,
  // though a differing pair is notText. The explicit length keeps the leading NUL in the string.
  EXPECT_EQ(diff_texts(std::string("\x00\x01", 2), std::string("\x00\x01", 2)).status, "identical");
  EXPECT_EQ(diff_texts(std::string("\x00\x01", 2), std::string("\x00\x02", 2)).status, "notText");
  EXPECT_EQ(diff_texts("abc\n", std::string("ab\0c\n", 5)).status, "notText");
  EXPECT_EQ(diff_texts("abc\n", "\xC3\x28\n").status, "notText");
  EXPECT_EQ(diff_texts(numbered(50001), numbered(3)).status, "tooLarge");
  std::string left, right;
  // Only 600 lines a side, but none in common, so here it is the edit itself that is too large.
  for (int i = 0; i < 600; ++i) left += fmt::format("left {}\n", i), right += fmt::format("right {}\n", i);
  EXPECT_EQ(diff_texts(left, right).status, "tooLarge");
}

TEST(TextDiffTest, ByteOrderMarkAndLineEndingsCompareEqual) {
  for (auto [left, right] : {std::pair<std::string, std::string>{"\xEF\xBB\xBFone\ntwo\n", "one\ntwo\n"},
                             std::pair<std::string, std::string>{"one\r\ntwo\r\n", "one\ntwo"}}) {
    auto diff = diff_texts(left, right);
    EXPECT_EQ(diff.status, "text");
    EXPECT_EQ(diff.added + diff.removed, 0u);
    EXPECT_EQ(tags(diff), std::vector<std::string>{"skip 2"});
  }
  EXPECT_EQ(split_text_lines("\n"), std::vector<std::string_view>{""});
  EXPECT_TRUE(split_text_lines("").empty());
}

TEST(TextDiffTest, ShortEditWithNumbersAndContext) {
  auto diff = diff_texts("a\nb\nc\n", "a\nx\nc\n");
  ASSERT_EQ(diff.lines.size(), 4u);
  EXPECT_EQ(diff.lines[0], (DiffLine{"same", "a", 1, 1, 0}));
  EXPECT_EQ(diff.lines[1], (DiffLine{"del", "b", 2, std::nullopt, 0}));
  EXPECT_EQ(diff.lines[2], (DiffLine{"add", "x", std::nullopt, 2, 0}));
  EXPECT_EQ(diff.lines[3], (DiffLine{"same", "c", 3, 3, 0}));
  EXPECT_EQ(diff.added, 1u);
  EXPECT_EQ(diff.removed, 1u);

  auto middle = diff_texts(numbered(100), numbered(100, 50));
  EXPECT_EQ(tags(middle), (std::vector<std::string>{"skip 46", "same", "same", "same", "del", "add", "same", "same",
                                                    "same", "skip 47"}));
  auto added = diff_texts("", "x\ny\n");
  EXPECT_EQ(tags(added), (std::vector<std::string>{"add", "add"}));
}

TEST(TextDiffTest, EditsInsideTheMiddleFollowTheShortestScript) {
  auto diff = diff_texts("a\nb\nc\nd\ne\n", "a\nc\nd\nx\ne\ny\n");
  EXPECT_EQ(diff.removed, 1u);
  EXPECT_EQ(diff.added, 2u);
  std::string rebuilt_left, rebuilt_right;
  // Each line here lies within three lines of a change, so there are no skip records and both
  // texts can be rebuilt in full.
  for (const auto& line : diff.lines) {
    if (line.tag != "add") rebuilt_left += line.text + "\n";
    if (line.tag != "del") rebuilt_right += line.text + "\n";
  }
  EXPECT_EQ(rebuilt_left, "a\nb\nc\nd\ne\n");
  EXPECT_EQ(rebuilt_right, "a\nc\nd\nx\ne\ny\n");
}

TEST(TextDiffTest, MoreThan4000RecordsAreCutBeforeAChangeOrContextRecord) {
  std::string left, right;
  // After the first block each one gives nine records: three lines of context, a skip of four,
  // three more lines, a deletion and an addition. That is about 4500 in all, past the limit of
  // 4000.
  for (int block = 0; block < 500; ++block) {
    for (int i = 0; i < 10; ++i) left += fmt::format("same {} {}\n", block, i), right += fmt::format("same {} {}\n", block, i);
    left += fmt::format("old {}\n", block);
    right += fmt::format("new {}\n", block);
  }
  auto diff = diff_texts(left, right);
  ASSERT_EQ(diff.status, "text");
  EXPECT_TRUE(diff.truncated);
  // The counts cover the whole comparison, including the changes whose records were cut off.
  EXPECT_EQ(diff.added, 500u);
  EXPECT_EQ(diff.removed, 500u);
  EXPECT_GE(diff.lines.size(), 4000u);
  EXPECT_LE(diff.lines.size(), 4001u);
  // With 4001 records the last is a closing skip, so the one before it is the last real line.
  std::size_t before_last = diff.lines.size() == 4001 ? 4000 : diff.lines.size();
  EXPECT_NE(diff.lines[before_last - 1].tag, "skip");
  if (diff.lines.size() == 4001) EXPECT_EQ(diff.lines.back().tag, "skip");

  auto fits = diff_texts(numbered(30), numbered(30, 15));
  EXPECT_FALSE(fits.truncated);
}

}  // namespace
}  // namespace corvane
