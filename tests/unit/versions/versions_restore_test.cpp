/*
 * Exercises the ways of bringing older contents back: restoring all files on top of the latest
 * savepoint, moving the project to another savepoint, and moving with a merge of unsaved edits.
 * Each test builds a small history, changes the working files, runs one operation and compares the
 * files with what they should be. Restore-all stays at the latest savepoint and writes a journal,
 * which the tests replay to undo it. The failure tests compare snapshots taken before and after,
 * since a refused or failed operation must leave the working files as they were.
 */
#include "core/project_settings.hpp"
#include "error_of.hpp"
#include "versions/undo_journal.hpp"
#include "versions/version_restore.hpp"
#include "zarn_client/position.hpp"

#include "versions_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class VersionRestoreTest : public testkit::VersionsProject {
 protected:
  // The parse result is dereferenced unchecked, so tests must pass a well-formed hash. It need not
  // exist: "ffff" parses and is refused later as unknown.
  RevisionId rev(const std::string& hash) { return *RevisionId::parse(hash); }
  std::string current_revision() { return read_current_and_latest(*client_, project_)->current; }
};

TEST_F(VersionRestoreTest, RestoreAllThenUndoIsByteIdentical) {
  write("keep.txt", "v1\n");
  write("docs/a.txt", "doc v1\n");
  write("changed.txt", "v1\n");
  auto first = savepoint("first");
  fs::remove_all(at("docs"));
  write("changed.txt", "v2\n");
  write("later.txt", "later\n");
  savepoint("second");
  write("unsaved-new.txt", "never saved\n");
  write("scratch.tmp", "excluded\n");
  // Taken after the unsaved file is written, so the undo at the end must bring that file back too.
  auto before = snapshot();

  auto plan = plan_restore_all(*client_, project_, rev(first));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->at_latest);
  // The lists are seen from the restore's side: "added" is what comes back from the first
  // savepoint, "deleted" is what only the second one has. Files that were never saved are listed
  // apart as unsaved, and the excluded scratch file does not appear.
  EXPECT_EQ(plan->added, std::vector<std::string>{"docs/a.txt"});
  EXPECT_EQ(plan->modified, std::vector<std::string>{"changed.txt"});
  EXPECT_EQ(plan->deleted, std::vector<std::string>{"later.txt"});
  EXPECT_EQ(plan->unsaved, (std::vector<ChangeEntry>{{"unsaved-new.txt", "added"}}));

  auto summary = restore_all_to_latest(*client_, project_, rev(first), data_);
  ASSERT_TRUE(summary) << summary.error();
  // One file added, one modified and two deleted: the unsaved file counts as a deletion here, next
  // to later.txt.
  EXPECT_EQ(*summary, (RestoreSummary{1, 1, 2}));
  EXPECT_EQ(read("docs/a.txt"), "doc v1\n");
  EXPECT_EQ(read("changed.txt"), "v1\n");
  EXPECT_FALSE(exists("later.txt"));
  EXPECT_FALSE(exists("unsaved-new.txt"));
  EXPECT_EQ(read("scratch.tmp"), "excluded\n");
  // The old contents arrive as changes on top of the latest savepoint; the project itself does not
  // move.
  EXPECT_TRUE(read_current_and_latest(*client_, project_)->at_latest);

  auto journal = read_journal(data_, project_, unix_time_now());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->kind, "restore");
  // The journal's steps alone must be enough to rebuild the earlier state, including the file that
  // no savepoint holds.
  ASSERT_TRUE(undo_journal_apply(data_, project_, project_, journal->steps));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionRestoreTest, RefusalsAndNothingToDo) {
  write("a.txt", "v1");
  auto first = savepoint("first");
  write("a.txt", "v2");
  auto second = savepoint("second");
  EXPECT_EQ(testkit::error_of(restore_all_to_latest(*client_, project_, rev(second), data_)),
            "alreadyLatest::this is already the latest savepoint");
  EXPECT_TRUE(plan_restore_all(*client_, project_, rev(second))->already_latest);
  EXPECT_EQ(testkit::error_of(restore_all_to_latest(*client_, project_, rev("ffff"), data_)),
            "unknownRevision::the savepoint is not in this history");
  // The working file now equals the first savepoint although the latest one differs, so there is
  // nothing to write.
  write("a.txt", "v1");
  ASSERT_TRUE(write_journal(data_, project_, {"copy", unix_time_now(), {}, "earlier"}));
  EXPECT_EQ(*restore_all_to_latest(*client_, project_, rev(first), data_), (RestoreSummary{0, 0, 0}));
  // A restore that changes nothing must not replace the journal, or the user would lose the undo
  // of the earlier copy.
  EXPECT_EQ(read_journal(data_, project_, unix_time_now())->source_hash, "earlier");
  // Moves the project off the latest savepoint, which restore-all refuses to work from.
  ASSERT_TRUE(sync_to_revision(*client_, project_, rev(first), true));
  EXPECT_FALSE(plan_restore_all(*client_, project_, rev(first))->at_latest);
  EXPECT_EQ(testkit::error_of(restore_all_to_latest(*client_, project_, rev(first), data_)),
            "notAtLatest::not at the latest savepoint, move to the latest before restoring");
}

TEST_F(VersionRestoreTest, FailedWriteRollsBackTheItemsBefore) {
  write("a.txt", "v1");
  write("c.txt", "c");
  auto first = savepoint("first");
  write("a.txt", "v2");
  write("later.txt", "later");
  savepoint("second");
  // A folder where c.txt must come back, holding a file the restore leaves
  // alone (excluded): its write is the last item and fails.
  fs::remove(at("c.txt"));
  write("c.txt/inner", "user data");
  // With "inner" excluded, the restore neither deletes it nor empties the folder, so c.txt cannot
  // be written in the folder's place. By then a.txt has to be rewritten and later.txt removed,
  // which gives the rollback something to do.
  ASSERT_TRUE(modify_project_settings(project_settings_path(fs::path(project_)),
                                      [](ProjectSettingsFile& file) { file.excluded_patterns = {"inner"}; }));
  // Taken after the settings change, so that only the restore itself can make a difference.
  auto before = snapshot();
  auto summary = restore_all_to_latest(*client_, project_, rev(first), data_);
  ASSERT_FALSE(summary);
  // The error names the file and the system's reason, not a guess.
  EXPECT_TRUE(summary.error().text().starts_with("writeFailed::cannot write c.txt: ")) << summary.error();
  EXPECT_EQ(summary.error().text().find("another app"), std::string::npos) << summary.error();
  EXPECT_EQ(snapshot(), before);
  // A restore that was rolled back leaves no undo data and no temporary files.
  EXPECT_FALSE(fs::exists(undo_folder_for_project(data_, project_)));
  EXPECT_TRUE(fs::is_empty(at(".corvane/tmp")));
}

TEST_F(VersionRestoreTest, RestoreAllBringsBackFilesAndFoldersThatChangedTypeAndUndoes) {
  write("was-file", "a file then\n");
  write("was-folder/inner.txt", "inside then\n");
  write("deep/was-file", "deep file then\n");
  auto first = savepoint("first");
  // The file has to go first, because a folder cannot be created under a name that a file holds.
  fs::remove(at("was-file"));
  write("was-file/now.txt", "a folder now\n");
  fs::remove_all(at("was-folder"));
  write("was-folder", "a file now\n");
  fs::remove(at("deep/was-file"));
  // Two folder levels stand where the file was, so the restore must clear the whole branch and not
  // just one empty folder.
  write("deep/was-file/a/b.txt", "nested now\n");
  savepoint("second");
  auto before = snapshot();

  auto summary = restore_all_to_latest(*client_, project_, rev(first), data_);
  ASSERT_TRUE(summary) << summary.error();
  const std::map<std::string, std::string> then{{"was-file", "a file then\n"},
                                                {"was-folder/inner.txt", "inside then\n"},
                                                {"deep/was-file", "deep file then\n"}};
  // The whole snapshot is compared, so a leftover such as was-file/now.txt would fail the test as
  // well as a missing file.
  EXPECT_EQ(snapshot(), then);

  auto journal = read_journal(data_, project_, unix_time_now());
  ASSERT_TRUE(journal);
  // The undo has to make the same changes of type the other way round: files back into folders and
  // the folder back into a file.
  auto undone = undo_journal_apply(data_, project_, project_, journal->steps);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionRestoreTest, DiscardMoveRemovesAddedFilesButNeverExcludedOnes) {
  write("a.txt", "v1");
  auto first = savepoint("first");
  write("a.txt", "v2");
  savepoint("second");
  write("added/new.txt", "added");
  write(".hidden", "dotfile");
  write("cache.tmp", "temp");
  write("a.txt", "edited");

  // The hash is well formed but unknown. The move must find that out before it discards anything,
  // so the edits are checked right after.
  auto unknown = move_to_savepoint(*client_, project_, rev("0123456789abcdef"), true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(read("added/new.txt"), "added");
  EXPECT_EQ(read("a.txt"), "edited");

  ASSERT_TRUE(move_to_savepoint(*client_, project_, rev(first), true));
  EXPECT_EQ(current_revision(), first);
  EXPECT_EQ(read("a.txt"), "v1");
  // The folder goes as well, not only the new file inside it.
  EXPECT_FALSE(exists("added"));
  EXPECT_EQ(read(".hidden"), "dotfile");
  EXPECT_EQ(read("cache.tmp"), "temp");
  // Names are collected rather than counted, and the excluded files above must still be in their
  // own places, not moved aside here.
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(at(".corvane/tmp"))) leftovers.push_back(entry.path().string());
  EXPECT_TRUE(leftovers.empty());
}

TEST_F(VersionRestoreTest, MergeKeepsEditsAndWritesConflictCopies) {
  write("same.txt", "base same\n");
  write("art/cover.psd", "base cover\n");
  write("gone.txt", "base gone\n");
  write("del-same.txt", "base del\n");
  auto first = savepoint("first");
  // The second savepoint changes one file and adds two; same.txt, gone.txt and del-same.txt stay
  // as in the first, so edits to those cannot conflict.
  write("art/cover.psd", "theirs cover\n");
  write("clash.txt", "theirs clash\n");
  // The name holds a single backslash, which is an ordinary character in a Linux file name and
  // must not be taken for a folder separator.
  write("back\\slash.txt", "theirs slash\n");
  auto second = savepoint("second");
  // Going back makes the first savepoint the base, so what is written next counts as unsaved edits
  // against it.
  ASSERT_TRUE(move_to_savepoint(*client_, project_, rev(first), false));
  ASSERT_EQ(current_revision(), first);

  write("same.txt", "my same\n");
  write("art/cover.psd", "my cover\n");
  write("clash.txt", "my clash\n");
  write("back\\slash.txt", "my slash\n");
  write("fresh.txt", "my fresh\n");
  fs::remove(at("del-same.txt"));
  // Takes the name the conflict copy would get, so the merge has to move on to a numbered one.
  write("art/cover (conflict copy).psd", "older conflict\n");

  auto result = restore_savepoint_merge(*client_, project_, rev(second), " (conflict copy)");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(current_revision(), second);
  std::vector<std::string> merged = result->merged;
  std::sort(merged.begin(), merged.end());
  // Edits that only the user made, a deletion among them, are carried over. gone.txt was not
  // touched by either side and is in neither list.
  EXPECT_EQ(merged, (std::vector<std::string>{"art/cover (conflict copy).psd", "del-same.txt", "fresh.txt", "same.txt"}));
  std::vector<std::string> conflicts;
  for (const auto& conflict : result->conflicts) conflicts.push_back(conflict.path + " => " + conflict.saved_as);
  std::sort(conflicts.begin(), conflicts.end());
  // The suffix goes before the extension, and the number after the suffix when that name is taken.
  EXPECT_EQ(conflicts, (std::vector<std::string>{"art/cover.psd => art/cover (conflict copy) (2).psd",
                                                 "back\\slash.txt => back\\slash (conflict copy).txt",
                                                 "clash.txt => clash (conflict copy).txt"}));
  EXPECT_EQ(read("art/cover (conflict copy).psd"), "older conflict\n");
  EXPECT_EQ(read("art/cover (conflict copy) (2).psd"), "my cover\n");
  EXPECT_EQ(read("same.txt"), "my same\n");
  // In a conflict the savepoint's version gets the original name and the user's goes to the copy.
  EXPECT_EQ(read("art/cover.psd"), "theirs cover\n");
  EXPECT_EQ(read("clash.txt"), "theirs clash\n");
  EXPECT_EQ(read("clash (conflict copy).txt"), "my clash\n");
  EXPECT_EQ(read("back\\slash (conflict copy).txt"), "my slash\n");
  EXPECT_EQ(read("fresh.txt"), "my fresh\n");
  EXPECT_FALSE(exists("del-same.txt"));
}

TEST_F(VersionRestoreTest, MergeRefusesUnsafeSuffix) {
  write("a.txt", "base");
  savepoint("first");
  write("a.txt", "mine");
  // The explicit length of 3 keeps the zero byte; without it the string would end after "a".
  for (const std::string& text : {std::string("/../x"), std::string("a\\b"), std::string(".."), std::string("a\0b", 3)}) {
    // The revision does not exist either, yet the error is about the suffix, so the suffix is
    // checked first.
    auto refused = restore_savepoint_merge(*client_, project_, rev("0123456789"), text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalidPath::the conflict suffix must not contain a path separator");
  }
}

// A move that fails before it changed anything leaves the unsaved edits where
// they were and no copy of them behind in the project.
TEST_F(VersionRestoreTest, MergeWhoseMoveChangesNothingLeavesNoCopies) {
  write("a.txt", "base");
  write("gone.txt", "base gone");
  auto first = savepoint("first");
  write("a.txt", "theirs");
  auto second = savepoint("second");
  ASSERT_TRUE(move_to_savepoint(*client_, project_, rev(first), false));
  write("a.txt", "mine");
  write("new.txt", "added by me");
  fs::remove(at("gone.txt"));
  const auto before = snapshot();
  const fs::path faults = dir_ / "faults.jsonl";
  // Describes an engine failure for "revision sync": an error text and exit code 1. It takes
  // effect only while the environment variable set below names this file.
  std::ofstream(faults) << R"({"argv":["revision","sync"],"stderr":"[Error] No space left on device\n","exit":1})" << '\n';

  // Two ways to fail before any change: a savepoint that does not exist, and an existing one whose
  // move the engine refuses.
  struct Case {
    std::string hash;
    bool engine_fails;
  } cases[] = {{"0123456789abcdef", false}, {second, true}};
  for (const auto& c : cases) {
    // Set for this one call and unset straight after it, so that the checks below, which use the
    // engine as well, run without the fault.
    if (c.engine_fails) ::setenv("ZARN_TEST_FAULTS", faults.c_str(), 1);
    auto failed = restore_savepoint_merge(*client_, project_, rev(c.hash), " (c)");
    ::unsetenv("ZARN_TEST_FAULTS");
    ASSERT_FALSE(failed) << c.hash;
    // Nothing was moved, so the message must not send the user to look for kept copies.
    EXPECT_EQ(failed.error().text().find("unsaved edits were kept"), std::string::npos) << failed.error();
    EXPECT_EQ(snapshot(), before) << c.hash;
    EXPECT_EQ(current_revision(), first);
    // With the error code passed in, a missing folder gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(at(".corvane"), ec))
      EXPECT_FALSE(entry.path().filename().string().starts_with("merge-")) << entry.path();
  }
}

TEST_F(VersionRestoreTest, MergeThatCannotPutAnEditBackKeepsItInTheProjectAndSaysWhy) {
  write("a.txt", "base");
  auto first = savepoint("first");
  write("notes", "a file in the save point\n");
  auto second = savepoint("second");
  ASSERT_TRUE(move_to_savepoint(*client_, project_, rev(first), false));
  // The second savepoint has a file called notes, so after the move there can be no folder of that
  // name to put this edit back into.
  write("notes/mine.txt", "my unsaved words\n");

  auto failed = restore_savepoint_merge(*client_, project_, rev(second), " (c)");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("mergeApplyFailed::cannot put back notes/mine.txt: ")) << failed.error();
  auto note = failed.error().text().find(" (unsaved edits were kept in ");
  ASSERT_NE(note, std::string::npos) << failed.error();
  // The phrase searched for is 29 characters long and a closing bracket ends the message, hence 29
  // and 30: what is left between them is the path.
  fs::path kept = failed.error().text().substr(note + 29, failed.error().text().size() - note - 30);
  // Inside the project's own folder: same volume, and no temporary-folder
  // clean-up reaches it.
  EXPECT_EQ(kept.parent_path(), fs::path(project_) / ".corvane");
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(kept)) {
    std::ifstream in(entry.path(), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Only the contents are compared; the name of the kept file is not part of the check.
  EXPECT_EQ(contents, std::vector<std::string>{"my unsaved words\n"});
}

TEST(ConflictSuffixTest, LongSuffixIsCutToFitTheName) {
  std::string name(240, 'n');
  name += ".psd";
  auto fitted = fit_conflict_suffix(name, std::string(40, 'x'));
  // The name has 244 bytes. With seven held back from the 255 a file name may have, at most four
  // bytes of the suffix can stay.
  EXPECT_LE(name.size() + fitted.size() + 7, 255u);
  EXPECT_EQ(fit_conflict_suffix("a.txt", " (conflict copy)"), " (conflict copy)");
  // 255 less 7 less 246 leaves two bytes, room for one of the two-byte letters.
  EXPECT_EQ(fit_conflict_suffix(std::string(246, 'n'), "\xC3\xA9\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace corvane
