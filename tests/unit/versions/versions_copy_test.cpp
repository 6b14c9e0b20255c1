/*
 * Checks copying files from an older savepoint into the current project, either over the present
 * file or beside it under a name of its own, together with the journal that undoes the copy.
 * Several tests take a snapshot of the folder, run a copy, and compare the folder with that
 * snapshot after an undo or a refused call. Savepoints come first, as their hashes name the
 * revision to copy from, and undo_now plays back the journal found under data_. The last test
 * needs no project and checks only how sibling names are formed.
 */
#include "error_of.hpp"
#include "versions/undo_journal.hpp"
#include "versions/version_copy.hpp"
#include "zarn_client/position.hpp"

#include "versions_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class VersionCopyTest : public testkit::VersionsProject {
 protected:
  RevisionId rev(const std::string& hash) { return *RevisionId::parse(hash); }
  // Gives back the steps it applied, so a test can assert on success alone or look at them. A
  // journal that can't be read and an undo that fails both come back as errors, told apart only by
  // their text.
  ErrorOr<std::vector<undo::Step>> undo_now() {
    auto journal = read_journal(data_, project_, unix_time_now());
    if (!journal) return fail_without_code("no journal");
    return undo_journal_apply(data_, project_, project_, journal->steps).has_value()
               ? ErrorOr<std::vector<undo::Step>>(journal->steps)
               : fail_without_code("undo failed");
  }
};

TEST_F(VersionCopyTest, ReplaceAndRecreateThenUndoIsByteIdentical) {
  write("notes/a.txt", "old a\n");
  write("b.txt", "old b\n");
  auto first = savepoint("first");
  write("notes/a.txt", "new a\n");
  fs::remove(at("b.txt"));
  savepoint("second");
  // This edit is in no savepoint, so the undo can only get it back from what the copy itself kept
  // aside.
  write("notes/a.txt", "unsaved edit\n");
  write("extra.txt", "untouched\n");
  auto before = snapshot();

  // The request uses a backslash and the plan answers with a slash: this savepoint holds no file
  // with a backslash in its name, so the text is read as a path.
  auto plan = plan_copy_versions(*client_, project_, rev(first), {"notes\\a.txt", "b.txt"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->differs, std::vector<std::string>{"notes/a.txt"});
  EXPECT_EQ(plan->missing, std::vector<std::string>{"b.txt"});

  // Three paths go in and two outcomes come out, since the third is the first one written with a
  // backslash. notes/a.txt still exists and is replaced; b.txt was deleted and is created.
  auto outcomes = copy_versions(*client_, project_, rev(first), {"notes/a.txt", "b.txt", "notes\\a.txt"}, false, data_);
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, (std::vector<CopyOutcome>{{"notes/a.txt", "replaced", true}, {"b.txt", "created", true}}));
  EXPECT_EQ(read("notes/a.txt"), "old a\n");
  EXPECT_EQ(read("b.txt"), "old b\n");
  EXPECT_TRUE(fs::is_empty(at(".corvane/tmp")));
  ASSERT_TRUE(read_journal(data_, project_, unix_time_now()));

  ASSERT_TRUE(undo_now());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionCopyTest, AlongsideWritesNumberedSiblingsAndUndoRemovesThem) {
  write("letter.txt", "old\n");
  write("README", "old readme\n");
  auto first = savepoint("first");
  write("letter.txt", "new\n");
  write("README", "new readme\n");
  savepoint("second");
  const std::string h8 = first.substr(0, 8);
  // Taking the first choice of name forces the copy on to the next one, which ends in " (2)"
  // before the extension.
  write("letter (old-" + h8 + ").txt", "taken\n");
  auto before = snapshot();

  auto outcomes = copy_versions(*client_, project_, rev(first), {"letter.txt", "README"}, true, data_);
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, (std::vector<CopyOutcome>{{"letter (old-" + h8 + ") (2).txt", "alongside", true},
                                                 {"README (old-" + h8 + ")", "alongside", true}}));
  EXPECT_EQ(read("letter (old-" + h8 + ") (2).txt"), "old\n");
  EXPECT_EQ(read("letter.txt"), "new\n");
  ASSERT_TRUE(undo_now());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionCopyTest, UnchangedFileKeepsAnEarlierJournal) {
  write("a.txt", "same\n");
  auto first = savepoint("first");
  // A journal with no steps serves as a marker: if the copy of an unchanged file wrote a journal
  // of its own, source_hash would no longer read "earlier".
  ASSERT_TRUE(write_journal(data_, project_, {"restore", unix_time_now(), {}, "earlier"}));
  auto outcomes = copy_versions(*client_, project_, rev(first), {"a.txt"}, false, data_);
  ASSERT_TRUE(outcomes) << outcomes.error();
  EXPECT_EQ(*outcomes, (std::vector<CopyOutcome>{{"a.txt", "unchanged", false}}));
  EXPECT_EQ(read_journal(data_, project_, unix_time_now())->source_hash, "earlier");
  auto single = plan_version_copy(*client_, project_, rev(first), "a.txt");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->current, "same");
}

TEST_F(VersionCopyTest, FailureAtTheThirdOfFiveWritesRollsBackTheFirstTwo) {
  for (char c : std::string("abcde")) write(std::string(1, c) + ".txt", std::string("old ") + c);
  auto first = savepoint("first");
  for (char c : std::string("abde")) write(std::string(1, c) + ".txt", std::string("new ") + c);
  savepoint("second");
  // A folder where c.txt stood: the rename over it fails.
  fs::remove(at("c.txt"));
  write("c.txt/inner", "user data");
  auto before = snapshot();
  auto outcomes = copy_versions(*client_, project_, rev(first), {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}, false, data_);
  // By the time c.txt fails, a.txt and b.txt have been replaced, so a matching snapshot below
  // proves that they were put back. The undo folder must be gone too, as nothing is left to undo.
  ASSERT_FALSE(outcomes);
  EXPECT_TRUE(outcomes.error().text().starts_with("writeFailed::cannot replace the file (it may be open in another app): "))
      << outcomes.error();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(undo_folder_for_project(data_, project_)));
  EXPECT_TRUE(fs::is_empty(at(".corvane/tmp")));
}

TEST_F(VersionCopyTest, RefusalsChangeNothing) {
  write("a.txt", "v1");
  auto first = savepoint("first");
  write("a.txt", "v2");
  auto second = savepoint("second");
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back(fmt::format("f{}.txt", i));
  EXPECT_EQ(testkit::error_of(copy_versions(*client_, project_, rev(first), many, false, data_)),
            "tooManyFiles::choose between 1 and 200 files");
  EXPECT_EQ(testkit::error_of(plan_copy_versions(*client_, project_, rev(first), {})),
            "tooManyFiles::choose between 1 and 200 files");
  // Dropping f200.txt and repeating f0.txt keeps 201 entries but only 200 distinct ones, which
  // shows that duplicates are removed before the count is taken.
  many.pop_back();
  many.push_back("f0.txt");
  auto missing = copy_versions(*client_, project_, rev(first), many, false, data_);
  ASSERT_FALSE(missing);  // 200 distinct paths pass the count; the engine lacks them
  EXPECT_NE(error_code(missing.error()), "tooManyFiles");

  auto before = snapshot();
  // a.txt could be copied, since it holds v2 and the savepoint v1, yet one unknown path has to
  // refuse the whole call.
  auto unknown = copy_versions(*client_, project_, rev(first), {"a.txt", "nothing-here.txt"}, false, data_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::is_empty(at(".corvane/tmp")));

  // Moving the project back to the first savepoint means it no longer stands at the latest, which
  // a copy requires.
  ASSERT_TRUE(sync_to_revision(*client_, project_, rev(first), true));
  auto behind = copy_versions(*client_, project_, rev(second), {"a.txt"}, false, data_);
  EXPECT_EQ(testkit::error_of(behind), "notAtLatest::not at the latest savepoint, move to the latest before copying");
}

TEST_F(VersionCopyTest, ADamagedStoredVersionIsRefusedBeforeAnyFileChanges) {
  write("a.txt", "right version");
  write("c.txt", "good");
  auto first = savepoint("first");
  write("b.txt", "other content");
  write("a.txt", "edited");
  write("c.txt", "edited too");
  auto second = savepoint("second");
  swap_stored_version(first, "a.txt", second, "b.txt");
  auto before = snapshot();
  for (bool alongside : {false, true}) {
    // c.txt is sound and comes first, so a copy that checked each file just before writing it
    // would already have changed c.txt when a.txt is refused.
    auto copied = copy_versions(*client_, project_, rev(first), {"c.txt", "a.txt"}, alongside, data_);
    ASSERT_FALSE(copied) << alongside;
    EXPECT_TRUE(copied.error().text().starts_with("corruptHistory::Damaged history: the stored version of a.txt at save point " +
                                           first))
        << copied.error();
    EXPECT_EQ(snapshot(), before) << alongside;
    EXPECT_TRUE(fs::is_empty(at(".corvane/tmp")));
  }
}

// A backslash is part of a name here: a save point holding such a file gives
// it for its own name, beside the file that the separator reading names.
TEST_F(VersionCopyTest, ABackslashNameIsCopiedAsItself) {
  write("notes\\a.txt", "old backslash\n");
  write("notes/a.txt", "old nested\n");
  auto first = savepoint("first");
  write("notes\\a.txt", "new backslash\n");
  write("notes/a.txt", "new nested\n");
  savepoint("second");

  auto plan = plan_copy_versions(*client_, project_, rev(first), {"notes\\a.txt"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->differs, std::vector<std::string>{"notes\\a.txt"});
  auto outcomes = copy_versions(*client_, project_, rev(first), {"notes\\a.txt"}, true, data_);
  ASSERT_TRUE(outcomes) << outcomes.error();
  // The backslash is no separator here, so the sibling lies in the project root and the whole of
  // "notes\a" is its stem.
  const std::string sibling = "notes\\a (old-" + first.substr(0, 8) + ").txt";
  EXPECT_EQ(*outcomes, (std::vector<CopyOutcome>{{sibling, "alongside", true}}));
  EXPECT_EQ(read(sibling), "old backslash\n");
  EXPECT_EQ(read("notes/a.txt"), "new nested\n");
}

TEST(UniqueSiblingPathTest, NamesFollowStemSuffixAndExtension) {
  testkit::TempDir dir;
  // The suffix goes before the last dot of the file name. A leading dot, as in .env, starts no
  // extension, while the bare final dot of "end." counts as one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"notes/letter.txt", "notes/letter (old-9f2c4e1a).txt"},
      {".env", ".env (old-9f2c4e1a)"},
      {"a.tar.gz", "a.tar (old-9f2c4e1a).gz"},
      {"README", "README (old-9f2c4e1a)"},
      {"end.", "end (old-9f2c4e1a)."},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(unique_sibling_path(dir.path(), path, " (old-9f2c4e1a)"), dir / expected) << path;
  fs::create_directories(dir / "notes");
  // The plain name and number 2 are both taken, so the search goes on to 3. Numbering starts at 2
  // because the plain name counts as the first.
  std::ofstream(dir / "notes/letter (old-9f2c4e1a).txt") << "x";
  std::ofstream(dir / "notes/letter (old-9f2c4e1a) (2).txt") << "x";
  EXPECT_EQ(unique_sibling_path(dir.path(), "notes/letter.txt", " (old-9f2c4e1a)"),
            dir / "notes/letter (old-9f2c4e1a) (3).txt");
}

}  // namespace
}  // namespace corvane
