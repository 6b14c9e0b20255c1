// The record of stored chunk copies that verification found not to open.

#include "cloud_store/cloud_broken_chunks.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

using Handles = std::set<std::string>;

// Handles belong to the pair of target and key folder, and remembering adds to what the pair
// already holds: {h1, h2} then {h2, h3} gives three handles, and an empty set changes nothing.
TEST(BrokenChunkCopies, KeptPerTargetAndKeyFolderWithoutRepeats) {
  testkit::TempDir dir;
  const auto file = broken_chunks_path(dir.path());
  EXPECT_TRUE(known_broken_chunk_copies(file, "drive", "k1").empty());
  ASSERT_TRUE(remember_broken_chunk_copies(file, "drive", "k1", {"h1", "h2"}));
  ASSERT_TRUE(remember_broken_chunk_copies(file, "drive", "k1", {"h2", "h3"}));
  ASSERT_TRUE(remember_broken_chunk_copies(file, "box", "k1", {"h9"}));
  ASSERT_TRUE(remember_broken_chunk_copies(file, "drive", "k2", {"h8"}));
  ASSERT_TRUE(remember_broken_chunk_copies(file, "drive", "k2", {}));
  struct Case {
    std::string target, key_id;
    Handles handles;
  } cases[] = {
      {"drive", "k1", {"h1", "h2", "h3"}},
      {"box", "k1", {"h9"}},
      {"drive", "k2", {"h8"}},
      {"box", "k2", {}},
  };
  // box with k2 was never written, though each half occurs in another pair, so a lookup matching
  // only one half would fail here.
  for (const Case& c : cases) EXPECT_EQ(known_broken_chunk_copies(file, c.target, c.key_id), c.handles) << c.target;

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto record = BrokenChunkCopiesRecord::parse(text.str());
  ASSERT_TRUE(record) << record.error();
  // Lookups return sets, which would hide a repeat, so the file itself is counted: three for
  // drive/k1, one each for box/k1 and drive/k2.
  EXPECT_EQ(record->copies.size(), 5u);
}

TEST(BrokenChunkCopies, AnUnreadableRecordGivesNoneAndIsNotOverwritten) {
  testkit::TempDir dir;
  const auto file = broken_chunks_path(dir.path());
  // The entry lacks a chunk handle, which makes the record unreadable. The temporary stream closes
  // with this statement, so the text is on disk before the lookup.
  std::ofstream(file) << R"({"copies":[{"target":"drive","key_id":"k1"}]})";
  EXPECT_TRUE(known_broken_chunk_copies(file, "drive", "k1").empty());
  EXPECT_FALSE(remember_broken_chunk_copies(file, "drive", "k1", {"h1"}));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"copies":[{"target":"drive","key_id":"k1"}]})");
}

}  // namespace
}  // namespace corvane
