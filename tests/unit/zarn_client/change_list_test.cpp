#include "zarn_client/change_list.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/status.hpp"

#include "base/utf8.hpp"
#include "core/text.hpp"
#include "odd_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace corvane {
namespace {

std::vector<std::string> paths_of(const std::vector<ChangeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.path);
  return out;
}

// The paths as a change list sorts them.
std::vector<std::string> sorted_list(const std::vector<std::string>& paths) {
  std::vector<ChangeEntry> entries;
  for (const auto& path : paths) entries.push_back({path, "added"});
  ChangeList list(entries);
  list.sort();
  return paths_of(list.to_entries());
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
  for (const auto& start : starts) EXPECT_EQ(sorted_list(start), sorted) << "starting from " << testing::PrintToString(start);
}

// The names a sort key must place like the order's own rules: digit runs
// of every length (their length is written short below 255 digits and long
// from there), runs of zeros, bytes the key escapes (NUL, 0x01), a capital
// whose lower case is two characters, a full-width digit, a byte that is no
// UTF-8, and empty components. Any starting order gives the same list.
TEST(ChangeListTest, OddNamesSortTheSameFromAnyStart) {
  const std::string nines254 = "x" + std::string(254, '9') + ".txt", one255 = "x1" + std::string(254, '0') + ".txt",
                    one256 = "x1" + std::string(255, '0') + ".txt", nines299 = "x" + std::string(299, '9') + ".txt",
                    nines300 = "x" + std::string(300, '9') + ".txt";
  const std::vector<std::string> sorted{"a/", "a//", "a//b", "a/b", "\x01.txt", "!.txt", "0.txt", "00.txt", "2.txt", "a",
                                        "i.txt", "i\u0307.txt", "\u0130.txt", std::string("nul\0.txt", 8), nines254,
                                        one255, one256, nines299, nines300, "\u00c9t\u00e9.txt", "\uff11.txt", "\xff.txt"};
  std::vector<std::vector<std::string>> starts{sorted, {sorted.rbegin(), sorted.rend()}, sorted};
  std::sort(starts.back().begin(), starts.back().end());
  starts.push_back(sorted);
  std::rotate(starts.back().begin(), starts.back().begin() + 7, starts.back().end());
  for (const auto& start : starts) EXPECT_EQ(sorted_list(start), sorted) << "starting from " << testing::PrintToString(start);
}

// The order as its rules read, one path against another: component by
// component, a folder before a file, then the lower-cased texts as runs of
// code points and of digits (a run by its value, among the code points where
// a digit stands), a text that ends first before one that goes on; paths
// alike in that order by their bytes.
using Token = std::tuple<char32_t, std::size_t, std::string>;

std::vector<Token> model_tokens(std::string_view component) {
  std::string lower = to_lower(component);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < lower.size();) {
    if (lower[i] >= '0' && lower[i] <= '9') {
      std::size_t end = lower.find_first_not_of("0123456789", i);
      if (end == std::string::npos) end = lower.size();
      std::string digits = lower.substr(i, end - i);
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
      tokens.emplace_back(U'0', digits.size(), digits);
      i = end;
      continue;
    }
    auto code = base::loose_code_point(lower, i);
    tokens.emplace_back(code.value, 0, "");
    i += code.length;
  }
  return tokens;
}

bool model_less(const std::string& a, const std::string& b) {
  auto split = [](std::string_view path) {
    bool trailing = false;
    while (path.ends_with('/')) {
      path.remove_suffix(1);
      trailing = true;
    }
    std::vector<std::pair<bool, std::vector<Token>>> components;
    for (std::size_t start = 0;;) {
      std::size_t end = path.find('/', start);
      components.emplace_back(end != std::string_view::npos || trailing, model_tokens(path.substr(start, end - start)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return components;
  };
  auto x = split(a), y = split(b);
  for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
    if (x[k].first != y[k].first) return x[k].first;
    if (x[k].second != y[k].second) return x[k].second < y[k].second;
  }
  if (x.size() != y.size()) return x.size() < y.size();
  return a < b;
}

// Random paths of names whose folded order and byte order part ("_" and "["
// between the capitals and the small letters, "É" after "z" but "é" folded
// beside it, "ß", dotted and dotless "i", full-width letters, digit runs
// with leading zeros, a byte that is no UTF-8, 0x01) sort as the model does,
// from a shuffled start, from byte order (nearly the engine's) and from the
// reverse.
TEST(ChangeListTest, RandomOddNamesSortAsTheOrdersRulesSay) {
  const std::vector<std::string> pieces{"a", "A", "b", "B", "z", "Z", "_", "[", "-", ".", " ", "\u00e9", "\u00c9", "\u00df",
                                        "SS", "\u0130", "i", "\u0131", "\uff21", "\uff41", "7", "10", "9", "09", "010",
                                        "\xff", "\x01", "\u65e5", ".txt"};
  std::mt19937 random(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> paths;
  for (int n = 0; n < 3000; ++n) {
    std::string path;
    for (std::size_t depth = pick(3) + 1, k = 0; k < depth; ++k) {
      if (k > 0) path += '/';
      for (std::size_t parts = pick(3) + 1; parts > 0; --parts) path += pieces[pick(pieces.size())];
    }
    if (pick(8) == 0) path += '/';
    paths.push_back(path);
  }
  auto expected = paths;
  std::stable_sort(expected.begin(), expected.end(), model_less);
  auto by_bytes = paths;
  std::sort(by_bytes.begin(), by_bytes.end());
  for (const auto& start : {paths, by_bytes, std::vector<std::string>(by_bytes.rbegin(), by_bytes.rend())})
    EXPECT_EQ(sorted_list(start), expected);
}

// A path found to be a folder's takes one "/" in place; the others stay.
TEST(ChangeListTest, MarksFoldersInPlace) {
  ChangeList list{{"art", "added"}, {"art/a.png", "added"}, {"old/", "deleted"}, {"", "modified"}, {"z", "added"}};
  for (std::size_t i : {0, 2, 3}) list.mark_folder(i);
  list.mark_folder(0);
  EXPECT_EQ(list.to_entries(), (std::vector<ChangeEntry>{{"art/", "added"}, {"art/a.png", "added"}, {"old/", "deleted"},
                                                         {"/", "modified"}, {"z", "added"}}));
  EXPECT_TRUE(list[0].is_folder());
  EXPECT_FALSE(list[4].is_folder());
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
