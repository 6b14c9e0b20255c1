#include "zarn_client/output_lines.hpp"
#include "zarn_client/revision_files.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>

namespace corvane {
namespace {

using Listing = std::map<std::string, std::string>;

std::shared_ptr<const std::string> delta(std::string_view change_lines) {
  return std::make_shared<const std::string>(
      fmt::format("Signature: 1111\nParent: 2222\nDate: d\nFolders: listed\n\n    note\n\n{}", change_lines));
}

Listing listing_of(const RevisionFiles& files) {
  Listing out;
  for (std::size_t i = 0; i < files.size(); ++i) out.emplace(files.path(i), files.savepoint(i));
  return out;
}

std::vector<std::string> paths_of(const RevisionFiles& files) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files.size(); ++i) out.emplace_back(files.path(i));
  return out;
}

// The replay read line by line: each save point deletes its "D" paths, then
// adds or replaces its "A" and "M" paths.
Listing replayed_line_by_line(const std::vector<SavepointDelta>& deltas) {
  Listing files;
  for (const auto& step : deltas) {
    std::vector<std::string> came;
    for (std::string_view line : output_lines(*step.text)) {
      auto change = parse_change_line(line);
      if (!change) continue;
      while (change->path.ends_with('/')) change->path.pop_back();
      if (change->path.empty()) continue;
      if (change->letter == 'D')
        files.erase(change->path);
      else
        came.push_back(change->path);
    }
    for (const auto& path : came) files[path] = step.savepoint;
  }
  return files;
}

// Folders swapped with files, a folder's own line with and without its
// slash, a quoted name, lines of no change, a path gone and back, and the
// list in byte order whatever order the lines stood in.
TEST(RevisionFiles, ReplaysWhatEachSavePointChanged) {
  std::vector<SavepointDelta> deltas{
      {"s1", delta("A swap\nA swap.txt\nA tree/\nA tree/y.txt\nA \"tab\\tname\"\nA gone.txt\nR x.txt\nAx.txt\nA \n"
                   "a lower.txt\nM \nA ///\n")},
      {"s2", delta("D swap\nA swap/\nA swap/x.txt\nD tree/\nD tree/y.txt\nA tree\nM swap.txt\nD gone.txt\n")},
      {"s3", delta("A gone.txt\nA b.txt\nA a.txt\nD a.txt\nD never.txt\n")},
  };
  auto at = [&](std::size_t count) { return replay_revision_files(std::span(deltas).first(count)); };
  EXPECT_EQ(listing_of(at(1)), (Listing{{"gone.txt", "s1"}, {"swap", "s1"}, {"swap.txt", "s1"}, {"tab\tname", "s1"},
                                        {"tree", "s1"}, {"tree/y.txt", "s1"}}));
  EXPECT_EQ(listing_of(at(2)), (Listing{{"swap", "s2"}, {"swap.txt", "s2"}, {"swap/x.txt", "s2"}, {"tab\tname", "s1"},
                                        {"tree", "s2"}}));
  auto last = at(3);
  EXPECT_EQ(listing_of(last), (Listing{{"a.txt", "s3"}, {"b.txt", "s3"}, {"gone.txt", "s3"}, {"swap", "s2"},
                                       {"swap.txt", "s2"}, {"swap/x.txt", "s2"}, {"tab\tname", "s1"}, {"tree", "s2"}}));
  EXPECT_EQ(paths_of(last), (std::vector<std::string>{"a.txt", "b.txt", "gone.txt", "swap", "swap.txt", "swap/x.txt",
                                                      "tab\tname", "tree"}))
      << "in byte order, each path once";
  EXPECT_EQ(listing_of(at(3)), replayed_line_by_line(deltas));
  EXPECT_TRUE(replay_revision_files({}).empty());

  last.mark_folder(3);
  last.mark_folder(3);
  EXPECT_EQ(last.path(3), "swap/");
  EXPECT_EQ(last.path(4), "swap.txt");
}

// A large first save point and a long history of small ones, their lines in
// and out of order, paths named twice in one save point: every prefix of the
// history lists what replaying it line by line lists, also where the small
// changes are gathered and merged into the large list more than once.
TEST(RevisionFiles, LongHistoryOverALargeTreeListsWhatEachLineSays) {
  std::mt19937 random(7);
  auto name = [](std::uint32_t n) { return fmt::format("d{}/f{}.txt", n % 97, n); };
  std::string first;
  for (std::uint32_t n = 0; n < 40000; ++n) first += (n % 1000 == 0 ? "A d" + std::to_string(n % 97) + "\n" : "") + ("A " + name(n) + "\n");
  std::vector<SavepointDelta> deltas{{"s0", delta(first)}};
  for (int step = 1; step <= 30; ++step) {
    std::string lines;
    for (int k = 0; k < 600; ++k) {
      auto n = static_cast<std::uint32_t>(random() % 60000);
      lines += fmt::format("{} {}\n", "ADMD"[random() % 4], name(n));
      if (random() % 50 == 0) lines += fmt::format("D {}\nA {}\n", name(n), name(n));
    }
    if (step == 20) lines += "A d1/\nD d2\n";
    deltas.push_back({"s" + std::to_string(step), delta(lines)});
  }
  for (std::size_t count : {1u, 2u, 9u, 10u, 19u, 31u}) {
    auto files = replay_revision_files(std::span(deltas).first(count));
    auto paths = paths_of(files);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << count;
    EXPECT_EQ(listing_of(files), replayed_line_by_line({deltas.begin(), deltas.begin() + static_cast<long>(count)}))
        << "after " << count << " save points";
    EXPECT_EQ(files.size(), listing_of(files).size()) << "each path once";
  }
  EXPECT_TRUE(replay_revision_files(deltas).folders_listed);
  deltas.push_back({"plain", std::make_shared<const std::string>("Signature: 3333\n\n    note\n\nA z.txt\n")});
  EXPECT_FALSE(replay_revision_files(deltas).folders_listed);
}

// The folders are the paths other paths lie below, whatever stands between
// a folder and what it holds in byte order: names that only begin with its
// name and go on with a byte below "/" (a space, "!", "-", ".", 0x01), or
// above it ("0", "é"), folders of such names with their own files, and paths
// deep below a folder whose own line is missing.
TEST(RevisionFiles, FoldersAreThePathsOthersLieBelow) {
  const std::vector<std::string> pieces{"a", "b", " ", "!", "-", ".", "\x01", "0", "\u00e9", "a.txt"};
  std::mt19937 random(5);
  std::string lines;
  for (int n = 0; n < 4000; ++n) {
    std::string path;
    for (std::size_t depth = random() % 4 + 1, k = 0; k < depth; ++k) {
      if (k > 0) path += '/';
      for (std::size_t parts = random() % 3 + 1; parts > 0; --parts) path += pieces[random() % pieces.size()];
    }
    lines += "A " + quote_engine_name(path) + "\n";
  }
  auto files = replay_revision_files(std::vector<SavepointDelta>{{"s1", delta(lines)}});
  auto paths = paths_of(files);
  ASSERT_GT(paths.size(), 1000u);
  std::vector<bool> expected(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string folder = paths[i] + "/";
    expected[i] = std::any_of(paths.begin(), paths.end(), [&](const std::string& other) { return other.starts_with(folder); });
  }
  ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);
  EXPECT_EQ(files.folders_above_others(), expected);
}

}  // namespace
}  // namespace corvane
