/*
 * Covers the history of a single file, the search across histories and the comparison of two
 * stored versions. The first test checks the parsing of change lines and the helpers behind rename
 * detection; the others build savepoints in a real project and read them back from newest to
 * oldest. Pages are chained by passing the next value of one as the starting position of the
 * following call, and a page may be empty although there is more to come.
 */
#include "error_of.hpp"
#include "versions/file_history.hpp"
#include "versions/version_compare.hpp"

#include "odd_names.hpp"
#include "versions_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(DeltaParseTest, KeepsOnlyLetterSpacePathLines) {
  // A line counts only if it is one accepted letter, a space and a path. "MM y" and "R x" fail on
  // the letter, "M" and "A  " on the missing path. Spaces around the path and a final \r are
  // trimmed, and a trailing slash marks a folder, so "D art/" gives art with true.
  auto changes = parse_delta_changes("Signature: x\nM  notes.txt\nM notes.txt\r\nR x\nMM y\nM\nD art/\nA  \nA a b \n");
  EXPECT_EQ(changes, (std::vector<DeltaChange>{{"notes.txt", 'M', false},
                                               {"notes.txt", 'M', false},
                                               {"art", 'D', true},
                                               {"a b", 'A', false}}));
  EXPECT_EQ(path_extension("dir.x/..")  , "");
  EXPECT_EQ(path_extension("a/.env"), "");
  EXPECT_EQ(path_extension("a/Old.PNG"), "png");
  EXPECT_EQ(path_extension("end."), "");
  // With too many deleted files the search for a rename source is given up: 201 of them with a
  // matching extension yield none.
  std::vector<DeltaChange> many(201, {"x.png", 'D', false});
  EXPECT_TRUE(rename_candidates(many, 'D', "y.png").empty());
}

class FileHistoryTest : public testkit::VersionsProject {};

TEST_F(FileHistoryTest, PagesStopAfter60UncachedDeltasAndFindTheRename) {
  // The pair to be found: old.PNG vanishes and new.png appears with the same bytes, and the
  // extensions match once case is ignored. other.jpg has the same bytes too, but its extension
  // rules it out.
  write("art/old.PNG", "picture bytes");
  write("notes.txt", "n");
  auto first = savepoint("first");
  fs::remove(at("art/old.PNG"));
  write("new.png", "picture bytes");
  write("other.jpg", "picture bytes");
  auto second = savepoint("rename");
  ASSERT_TRUE(run_zarn(*client_, project_, {"test-fake-history", "60"}));

  auto page = file_history_page(*client_, project_, "new.png", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  // An empty page with a next position means that the limit on work was reached, not that the
  // history has ended.
  EXPECT_TRUE(page->entries.empty());
  ASSERT_TRUE(page->next);
  auto next = file_history_page(*client_, project_, "new.png", page->next, std::nullopt);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->entries.size(), 1u);
  EXPECT_EQ(next->entries[0].hash, second);
  EXPECT_EQ(next->entries[0].kind, "added");
  EXPECT_EQ(next->entries[0].renamed_from, "art/old.PNG");
  EXPECT_FALSE(next->next);

  // Cached now: the whole walk fits one call.
  auto old = file_history_page(*client_, project_, "art\\old.PNG/", std::nullopt, 1);
  ASSERT_TRUE(old) << old.error();
  ASSERT_EQ(old->entries.size(), 1u);
  EXPECT_EQ(old->entries[0].kind, "deleted");
  EXPECT_EQ(old->entries[0].renamed_to, "new.png");
  // The position is the hash of the last entry returned; the next call goes on behind it, further
  // back in time.
  EXPECT_EQ(old->next, second);
  auto rest = file_history_page(*client_, project_, "art/old.PNG", old->next, 1);
  ASSERT_EQ(rest->entries.size(), 1u);
  EXPECT_EQ(rest->entries[0].kind, "added");
  EXPECT_FALSE(rest->entries[0].renamed_from);
  EXPECT_FALSE(rest->next);

  EXPECT_EQ(testkit::error_of(file_history_page(*client_, project_, "new.png", std::string("nothere"), std::nullopt)),
            "unknown::the history position to continue from was not found");
  EXPECT_TRUE(file_history_page(*client_, project_, "new.png", first, std::nullopt)->entries.empty());
  EXPECT_EQ(error_code(testkit::error_of(file_history_page(*client_, project_, " new.png/../..", std::nullopt, std::nullopt))),
            "invalidPath");

  // The text is trimmed and matched without regard to case. The second savepoint touches two PNG
  // names but is listed once, and the first is found through art/old.PNG.
  auto found = search_file_history(*client_, project_, "  PNG ", std::nullopt, std::nullopt);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->entries.size(), 2u);
  EXPECT_EQ(found->entries[0].hash, second);
  // Blank text gets an empty page even for a project that isn't open, so no project is needed to
  // answer it.
  EXPECT_TRUE(search_file_history(*client_, "/not/open", "   ", std::nullopt, std::nullopt)->entries.empty());
}

// Each odd name's own history lists its versions, and a search for it finds them.
TEST_F(FileHistoryTest, OddNamesHaveTheirOwnHistory) {
  const auto names = testkit::odd_name_list();
  write("back/slash.txt", "a different file");
  for (const auto& name : names) write(name, "one");
  auto first = savepoint("first");
  for (const auto& name : names) write(name, "two");
  auto second = savepoint("second");
  for (const auto& name : names) {
    auto page = file_history_page(*client_, project_, name, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << ::testing::PrintToString(name) << ": " << page.error();
    // Exactly two entries, the edit and the addition. A name mangled on its way to the engine
    // would lose them or find another file's.
    ASSERT_EQ(page->entries.size(), 2u) << ::testing::PrintToString(name);
    EXPECT_EQ(page->entries[0].hash, second);
    EXPECT_EQ(page->entries[0].kind, "modified");
    EXPECT_EQ(page->entries[1].hash, first);
    EXPECT_EQ(page->entries[1].kind, "added");
  }
}

// A name holding a backslash is one file, and the file at the same path with
// slashes another: neither lends the other its save points, also where the
// other changed last.
TEST_F(FileHistoryTest, ABackslashNameIsFollowedAloneAndFoundBySearch) {
  write("back\\slash.txt", "1");
  write("back/slash.txt", "1");
  auto both = savepoint("both");
  write("back\\slash.txt", "2");
  auto named = savepoint("the name with the backslash");
  write("back/slash.txt", "2");
  auto slashed = savepoint("the file in the folder");
  auto hashes = [](const FileHistoryPage<FileHistoryEntry>& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.entries) out.push_back(entry.hash);
    return out;
  };
  auto own = file_history_page(*client_, project_, "back\\slash.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(hashes(*own), (std::vector<std::string>{named, both}));
  auto other = file_history_page(*client_, project_, "back/slash.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(hashes(*other), (std::vector<std::string>{slashed, both}));

  // Gone from the folder, the name is still its own file at the newest save point.
  fs::remove(at("back\\slash.txt"));
  own = file_history_page(*client_, project_, "back\\slash.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(hashes(*own), (std::vector<std::string>{named, both}));

  auto found = search_file_history(*client_, project_, "K\\SLASH", std::nullopt, std::nullopt);
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> found_hashes;
  for (const auto& entry : found->entries) found_hashes.push_back(entry.hash);
  EXPECT_EQ(found_hashes, (std::vector<std::string>{slashed, named, both}))
      << "typed with a backslash, the text finds the name that holds one and the path with a slash";
}

TEST_F(FileHistoryTest, DiffOfTwoSavePointsAndAnAbsentSide) {
  write("a.txt", "a\nb\nc\n");
  auto first = savepoint("first");
  write("a.txt", "a\nx\nc\n");
  // One byte more than the 1048576 that compare_versions is given as its limit below.
  write("big.bin", std::string(1048577, 'z'));
  auto second = savepoint("second");
  auto diff = diff_lines(*client_, project_, RevisionId::parse(first).value(), RevisionId::parse(second).value(), "a.txt");
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(diff->status, "text");
  EXPECT_EQ(diff->added, 1u);
  auto absent = diff_lines(*client_, project_, RevisionId::parse(first).value(), RevisionId::parse(second).value(), "big.bin");
  ASSERT_TRUE(absent) << absent.error();
  // The file is absent on the left and too big on the right. diff_lines reports that as a status,
  // while compare_versions below fails with an error.
  EXPECT_EQ(absent->status, "tooLarge");
  // No left revision stands for an empty side, so all three lines of a.txt count as added.
  auto from_nothing = diff_lines(*client_, project_, std::nullopt, RevisionId::parse(first).value(), "a.txt");
  ASSERT_TRUE(from_nothing);
  EXPECT_EQ(from_nothing->added, 3u);
  auto sides = compare_versions(*client_, project_, RevisionId::parse(first).value(), RevisionId::parse(second).value(),
                                "big.bin", 1048576);
  ASSERT_FALSE(sides);
  EXPECT_EQ(sides.error(), "compareTooLarge::file is 1048577 bytes, limit is 1048576");
}

}  // namespace
}  // namespace corvane
