#include "zarn_client/change_list.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/status.hpp"

#include "odd_names.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::vector<std::string> paths_of(const std::vector<ChangeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.path);
  return out;
}

// The compact reader takes every line as the one-line reader does: quoted
// and plain odd names, folders, deletions, "\r\n" ends and lines that are no
// change, in the order they stand.
TEST(ChangeListTest, ReadsEveryLineLikeTheLineReader) {
  std::string output = "On branch main revision 1 -> abc\n";
  const char letters[] = {'A', 'M', 'D'};
  std::size_t at = 0;
  for (const auto& odd : testkit::odd_names()) output += std::string(1, letters[at++ % 3]) + " " + quote_engine_name(odd.name) + "\n";
  output += "A sp ace/\r\nD gone folder/\nM  padded.txt  \nR x.txt\nAx.txt\nA \nA \"\"\n\nD last";
  std::vector<ChangeEntry> expected;
  for (std::string_view line : output_lines(output))
    if (auto change = parse_change_line(line))
      expected.push_back({change->path, change->letter == 'A' ? "added" : change->letter == 'M' ? "modified" : "deleted"});
  ASSERT_EQ(expected.size(), testkit::odd_names().size() + 4);

  auto list = read_change_lines(output);
  EXPECT_EQ(list.to_entries(), expected);
  EXPECT_TRUE(list[list.size() - 4].is_folder());
  EXPECT_FALSE(list[list.size() - 2].is_folder());
  EXPECT_TRUE(read_change_lines("").empty());
  EXPECT_TRUE(read_change_lines("nothing here\n").empty());

  // Read in pieces of whole lines, cut after every line end in turn and
  // after each in one go, the list is the same.
  std::vector<std::size_t> ends;
  for (std::size_t at = output.find('\n'); at != std::string::npos; at = output.find('\n', at + 1)) ends.push_back(at + 1);
  std::vector<std::string_view> each_line;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    std::string_view text(output);
    std::vector<std::string_view> two{text.substr(0, end), text.substr(end)};
    ASSERT_EQ(read_change_lines(two).to_entries(), expected) << "cut after byte " << end;
    each_line.push_back(text.substr(start, end - start));
    start = end;
  }
  each_line.push_back(std::string_view(output).substr(start));
  EXPECT_EQ(read_change_lines(each_line).to_entries(), expected);
}

// Plain lower-case names sort by their own bytes and other names by a
// folded copy: both kinds of key meet at every level and must agree.
TEST(ChangeListTest, SortsMixedCaseAndNonAsciiNamesLikeTheTree) {
  auto changes = parse_status_output(
      "A b10.txt\nM dup.txt\nA \u00e9/y\nA ART/b.png\nA art/\nA Art/\u00c9.txt\nA B9.txt\nA \u00c9/x\nD dup.txt\n"
      "A art/a.png\nA Art/\nA back\\slash.txt\n");
  EXPECT_EQ(paths_of(changes), (std::vector<std::string>{"Art/", "art/", "art/a.png", "ART/b.png", "Art/\u00c9.txt",
                                                          "\u00c9/x", "\u00e9/y", "B9.txt", "b10.txt", "back\\slash.txt",
                                                          "dup.txt", "dup.txt"}));
  EXPECT_EQ(changes[10].kind, "modified") << "equal paths keep the engine's order";
  EXPECT_EQ(changes[11].kind, "deleted");
}

// Deep paths that share most of their bytes still sort level by level: a
// folder before the files beside it, digit runs by value wherever the paths
// part, upper and lower case together, and names equal but for case or
// leading zeros by their bytes. Every starting order gives the same list:
// the sorted one itself, its reverse turned round each step, and the sorted
// one with its last two swapped.
TEST(ChangeListTest, DeepPathsSharingTheirStartSortLevelByLevel) {
  const std::vector<std::string> sorted{
      "p/q/r/a.txt", "p/q/r/B.txt", "p/q/F09.txt", "p/q/f9.txt", "p/q/f10.txt", "p/q/f10a.txt", "p/q/g.txt",
      "p/q9/a", "p/q10/a", "p/Q10b/a", "p/z.txt", "P2/a", "p10/a", "top.txt"};
  std::vector<std::vector<std::string>> starts{sorted};
  for (std::size_t rotation = 0; rotation < sorted.size(); ++rotation) {
    auto& start = starts.emplace_back();
    for (std::size_t i = 0; i < sorted.size(); ++i) start.push_back(sorted[(sorted.size() - 1 - i + rotation) % sorted.size()]);
  }
  starts.push_back(sorted);
  std::swap(starts.back()[sorted.size() - 2], starts.back()[sorted.size() - 1]);
  for (const auto& start : starts) {
    std::vector<ChangeEntry> entries;
    for (const auto& path : start) entries.push_back({path, "added"});
    ChangeList list(entries);
    list.sort();
    std::vector<std::string> got;
    for (const auto& entry : list.to_entries()) got.push_back(entry.path);
    EXPECT_EQ(got, sorted) << "starting from " << testing::PrintToString(start);
  }
}

// What goes in comes out: the same path and kind for every change, after a
// sort and after a filter that keeps some.
TEST(ChangeListTest, KeepsPathsAndKindsThroughSortAndFilter) {
  const std::vector<ChangeEntry> entries{{"z.txt", "added"}, {"日本語 ノート.txt", "modified"}, {"a/", "deleted"},
                                         {"a/b c.txt", "deleted"}, {"Q.txt", "modified"}};
  ChangeList list(entries);
  ASSERT_EQ(list.size(), entries.size());
  EXPECT_EQ(list.to_entries(), entries);
  list.sort();
  EXPECT_EQ(list.to_entries(), (std::vector<ChangeEntry>{{"a/", "deleted"}, {"a/b c.txt", "deleted"}, {"Q.txt", "modified"},
                                                         {"z.txt", "added"}, {"日本語 ノート.txt", "modified"}}));
  list.keep_only({false, true, false, true, true});
  EXPECT_EQ(list.to_entries(), (std::vector<ChangeEntry>{{"a/b c.txt", "deleted"}, {"z.txt", "added"},
                                                         {"日本語 ノート.txt", "modified"}}));
  list.keep_only({false, false, false});
  EXPECT_TRUE(list.empty());
  for (auto kind : {ChangeKind::Added, ChangeKind::Modified, ChangeKind::Deleted})
    EXPECT_EQ(change_kind_of(change_kind_name(kind)), kind);
}

}  // namespace
}  // namespace corvane
