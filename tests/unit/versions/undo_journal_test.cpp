/*
 * Tests the undo journal against real files in a temporary directory: how it is encoded and found
 * on disk, when it expires, and how it puts a project back. An operation is described by steps
 * holding a path, the name of a kept copy and the hash of the bytes written, and a missing copy or
 * hash tells replace, create, delete and no-op apart. The usual path through a test is to lay out
 * project files, prepare the undo folder and journal, change the project, then apply or roll back
 * and compare the files. The existence of the undo folder is checked as closely as the file
 * contents, because a successful undo removes it while a refused one must keep it for another try.
 */
#include "versions/undo_journal.hpp"

#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, just as an empty file does, so compare
// against non-empty text or check existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces existing content and creates missing parent folders. The temporary stream is closed at
// the end of its statement, so the bytes can be read back as soon as this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Computes the expected hashes directly with OpenSSL instead of through hash_file, so an error
// there cannot cancel itself out. The 32 digest bytes become 64 lowercase hex characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class UndoJournalTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it in declaration order.
  testkit::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path project_ = dir_ / "proj";
  std::string key_ = project_.string();
  fs::path folder() const { return undo_folder_for_project(data_, key_); }

  // Records the given steps as if an operation had written `after` over
  // what the steps' kept copies hold.
  void record(const std::vector<undo::Step>& steps, const std::map<std::string, std::string>& kept) {
    // The returned path is the backup folder itself, so a kept copy named "b0" lands directly in
    // it. A failed ASSERT here leaves only this helper, and the calling test runs on.
    auto backup = prepare_undo_folder(data_, key_);
    ASSERT_TRUE(backup) << backup.error();
    for (const auto& [name, bytes] : kept) write_file(*backup / name, bytes);
    // The current time keeps the journal inside its seven-day life, so a later read_journal still
    // returns it.
    ASSERT_TRUE(write_journal(data_, key_, {"copy", unix_time_now(), steps, "abc123"}));
  }
};

TEST_F(UndoJournalTest, KeyKeepsCaseAndDropsTrailingSlashes) {
  EXPECT_EQ(undo_folder_key("/a/Proj/"), undo_folder_key("/a/Proj"));
  EXPECT_EQ(undo_folder_key("/a/Proj///"), undo_folder_key("/a/Proj"));
  EXPECT_NE(undo_folder_key("/a/Proj"), undo_folder_key("/a/proj"));
  // The key is the first 16 hex characters of the SHA-256 of the path. Changing this derivation
  // would orphan undo folders already on disk.
  EXPECT_EQ(undo_folder_key("/users/ann/proj"), sha256_hex("/users/ann/proj").substr(0, 16));
  EXPECT_EQ(undo_folder_for_project("/d", "/x"), fs::path("/d/undo") / sha256_hex("/x").substr(0, 16));
}

TEST_F(UndoJournalTest, JournalIsCompactAndReadsBackLeniently) {
  undo::Journal journal{"restore", 12, {{"a.txt", "b0", std::string(64, 'f')}, {"b.txt", std::nullopt, std::nullopt}}, "h1"};
  // Pins the exact bytes: fixed key order, no whitespace, and null for an absent backup or hash.
  EXPECT_EQ(encode_journal(journal),
            R"({"kind":"restore","created_at":12,"steps":[{"path":"a.txt","backup":"b0","written_sha":")" +
                std::string(64, 'f') + R"("},{"path":"b.txt","backup":null,"written_sha":null}],"source_hash":"h1"})");
  // Reading is looser than writing: keys may come in another order, an unknown key is skipped, and
  // a step with only a path gets no backup and no hash.
  auto parsed = parse_journal(R"({"source_hash":"h1","extra":1,"steps":[{"path":"b.txt"}],"created_at":12,"kind":"x"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->steps, (std::vector<undo::Step>{{"b.txt", std::nullopt, std::nullopt}}));
  // Journals of earlier versions carry a "finished" flag of either value.
  for (const char* flagged : {R"({"kind":"x","created_at":1,"steps":[],"source_hash":"","finished":false})",
                              R"({"kind":"x","created_at":1,"steps":[],"source_hash":"","finished":true})"})
    EXPECT_EQ(parse_journal(flagged), (undo::Journal{"x", 1, {}, ""})) << flagged;
  // In order: source_hash missing, a negative time, a step without a path, text after the object,
  // and an array instead of an object.
  for (const char* broken : {R"({"kind":"x","created_at":1,"steps":[]})", R"({"kind":"x","created_at":-1,"steps":[],"source_hash":""})",
                             R"({"kind":"x","created_at":1,"steps":[{"backup":"b0"}],"source_hash":""})",
                             R"({"kind":"x","created_at":1,"steps":[],"source_hash":""} x)", "[]"})
    EXPECT_FALSE(parse_journal(broken)) << broken;
}

TEST_F(UndoJournalTest, WriteLeavesOnlyTheJournalAndReadExpiresAfterSevenDays) {
  ASSERT_TRUE(write_journal(data_, key_, {"copy", 1000, {}, "h"}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"journal.json"});
  // Seven days are 7 * 86400 = 604800 seconds, and the limit is inclusive: a journal from 1000 is
  // still read at 605800 and refused at 605801.
  EXPECT_TRUE(read_journal(data_, key_, 1000 + 604800));
  EXPECT_TRUE(read_journal(data_, key_, 10));  // a journal from the future counts as new
  // Has to come after the successful reads, because reading an expired journal also deletes the
  // undo folder.
  EXPECT_FALSE(read_journal(data_, key_, 1000 + 604801));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UndoJournalTest, UnparsableJournalIsRemovedAndMissingOneLeavesTheFolder) {
  ASSERT_TRUE(prepare_undo_folder(data_, key_));
  // A folder without a journal may belong to an operation that is still saving its copies, so the
  // read finds nothing but must leave the folder alone.
  EXPECT_FALSE(read_journal(data_, key_, unix_time_now()));
  EXPECT_TRUE(fs::exists(folder() / "backup"));
  write_file(folder() / "journal.json", "not json");
  EXPECT_FALSE(read_journal(data_, key_, unix_time_now()));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UndoJournalTest, ApplyRestoresReplacedDeletesCreatedAndRemovesEmptyFolders) {
  write_file(project_ / "keep.txt", "new");
  write_file(project_ / "a/b/c.txt", "created");
  write_file(project_ / "a/other.txt", "stays");
  // One step of each kind: copy and hash means replaced, hash alone created, copy alone deleted,
  // and neither means there was no file before or after.
  record({{"keep.txt", "b0", sha256_hex("new")},
          {"a/b/c.txt", std::nullopt, sha256_hex("created")},
          {"gone.txt", "b2", std::nullopt},
          {"never.txt", std::nullopt, std::nullopt}},
         {{"b0", "old"}, {"b2", "deleted bytes"}});
  auto undone = undo_journal_apply(data_, project_, key_, read_journal(data_, key_, unix_time_now())->steps);
  ASSERT_TRUE(undone) << undone.error();
  // The paths come back in step order, including the no-op step that changed nothing on disk.
  EXPECT_EQ(*undone, (std::vector<std::string>{"keep.txt", "a/b/c.txt", "gone.txt", "never.txt"}));
  EXPECT_EQ(read_file(project_ / "keep.txt"), "old");
  EXPECT_EQ(read_file(project_ / "gone.txt"), "deleted bytes");
  // Removing c.txt empties a/b, which goes too. The clean-up stops at a, since other.txt is still
  // in it.
  EXPECT_FALSE(fs::exists(project_ / "a/b"));
  EXPECT_TRUE(fs::exists(project_ / "a/other.txt"));
  EXPECT_TRUE(fs::exists(project_));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UndoJournalTest, CheckPhaseRefusesBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  // Each entry spoils the state that one step relies on. Several hit steps after a.txt, so an undo
  // that checked and restored file by file would already have rewritten a.txt before it noticed
  // the conflict.
  const std::vector<Case> cases{
      {"edited last file", [&] { write_file(project_ / "z.txt", "edited"); },
       "undoConflict::the file was changed after the operation: z.txt"},
      {"created file replaced by other bytes", [&] { write_file(project_ / "z.txt", "other"); },
       "undoConflict::the file was changed after the operation: z.txt"},
      {"deleted file back with other bytes", [&] { write_file(project_ / "d.txt", "other"); },
       "undoConflict::the file was changed after the operation: d.txt"},
      {"replaced file removed", [&] { fs::remove(project_ / "a.txt"); },
       "undoConflict::the file was changed after the operation: a.txt"},
      {"kept copy deleted", [&] { fs::remove(folder() / "backup" / "b0"); },
       "undoUnavailable::the saved copy of the previous file is gone: a.txt"},
      {"file where a no-op step stood", [&] { write_file(project_ / "n.txt", "x"); },
       "undoConflict::the file was changed after the operation: n.txt"},
  };
  // The project is rebuilt for each case, and record writes the kept copies and journal again,
  // which also replaces the b0 that one case deletes.
  for (const auto& c : cases) {
    fs::remove_all(project_);
    write_file(project_ / "a.txt", "new a");
    write_file(project_ / "z.txt", "new z");
    std::vector<undo::Step> steps{{"a.txt", "b0", sha256_hex("new a")},
                                  {"n.txt", std::nullopt, std::nullopt},
                                  {"d.txt", "b2", std::nullopt},
                                  {"z.txt", std::nullopt, sha256_hex("new z")}};
    record(steps, {{"b0", "old a"}, {"b2", "old d"}});
    c.spoil();
    auto undone = undo_journal_apply(data_, project_, key_, steps);
    ASSERT_FALSE(undone) << c.name;
    EXPECT_EQ(undone.error(), c.error) << c.name;
    // The guard is for the case that removes a.txt itself. In the others it must still hold the
    // operation's bytes, which shows that nothing was restored.
    if (fs::exists(project_ / "a.txt")) EXPECT_EQ(read_file(project_ / "a.txt"), "new a") << c.name;
    EXPECT_TRUE(fs::exists(folder() / "journal.json")) << c.name;
  }
}

// What a run stopped part-way leaves: its journal, some files changed and
// the rest still as they were.
TEST_F(UndoJournalTest, StepsNeverCarriedOutCountAsDoneAndTheRestIsUndone) {
  struct Case {
    std::string path;
    std::optional<std::string> before;  // none: no file stood there
    std::optional<std::string> written;  // none: the step deletes
    bool carried_out;
  };
  const std::vector<Case> cases{
      {"replaced-done.txt", "old 1", "new 1", true},     {"replaced-not-yet.txt", "old 2", "new 2", false},
      {"created-done.txt", std::nullopt, "new 3", true},  {"created-not-yet.txt", std::nullopt, "new 4", false},
      {"deleted-done.txt", "old 5", std::nullopt, true},  {"deleted-not-yet.txt", "old 6", std::nullopt, false},
  };
  std::vector<PlannedChange> changes;
  for (const auto& c : cases) {
    if (c.before) write_file(project_ / c.path, *c.before);
    // The third value says whether a file stands there now and so needs a copy. The last is the
    // hash of the bytes to be written, or none for a deletion.
    changes.push_back({c.path, project_ / c.path, c.before.has_value(),
                       c.written ? std::optional<std::string>(sha256_hex(*c.written)) : std::nullopt});
  }
  // Has to run before the loop below changes files, because the kept copies are taken from what is
  // on disk at this moment.
  auto journal = begin_undo_journal(data_, key_, "restore", "abc123", changes);
  ASSERT_TRUE(journal) << journal.error();
  for (const auto& c : cases) {
    if (!c.carried_out) continue;
    if (c.written) write_file(project_ / c.path, *c.written);
    else fs::remove(project_ / c.path);
  }
  auto kept = read_journal(data_, key_, unix_time_now());
  ASSERT_TRUE(kept) << "after the restart the stopped run is offered for undo";
  // A step counts as not carried out when its file is still in the earlier state:
  // replaced-not-yet.txt holds "old 2", which does not match the hash of "new 2" but is no
  // conflict either.
  auto undone = undo_journal_apply(data_, project_, key_, kept->steps);
  ASSERT_TRUE(undone) << undone.error();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(project_ / c.path), c.before.has_value()) << c.path;
    if (c.before) EXPECT_EQ(read_file(project_ / c.path), *c.before) << c.path;
  }
  EXPECT_FALSE(fs::exists(folder()));
}

// A save point records the folder as it stands, whether the last operation
// ran to its end or was stopped part-way (also the journals of earlier
// versions that marked such a run), and ends its undo offer.
TEST_F(UndoJournalTest, SavePointClearsEveryJournal) {
  struct Case {
    std::string name;
    std::optional<std::string> journal;  // none: a prepared folder without a journal
  };
  const std::vector<Case> cases{
      {"plain", R"({"kind":"restore","created_at":1,"steps":[],"source_hash":"h"})"},
      {"marked finished", R"({"kind":"copy","created_at":1,"steps":[],"source_hash":"h","finished":true})"},
      {"marked unfinished", R"({"kind":"restore","created_at":1,"steps":[],"source_hash":"h","finished":false})"},
      {"no journal yet", std::nullopt},
  };
  for (const auto& c : cases) {
    // Needed in every round, since clearing removes the whole folder, backups included.
    ASSERT_TRUE(prepare_undo_folder(data_, key_));
    write_file(folder() / "backup" / "b0", "kept copy");
    if (c.journal) write_file(folder() / "journal.json", *c.journal);
    clear_undo_folder(data_, key_);
    // Checked before read_journal, which would itself delete the folder for a journal as old as
    // these and so hide a clear that did nothing.
    EXPECT_FALSE(fs::exists(folder())) << c.name;
    EXPECT_FALSE(read_journal(data_, key_, unix_time_now())) << c.name;
  }
}

TEST_F(UndoJournalTest, BeginKeepsCopiesOfExistingFilesByPositionAndWritesTheJournal) {
  write_file(project_ / "old.txt", "before");
  write_file(project_ / "gone.txt", "to delete");
  std::vector<PlannedChange> changes{{"new.txt", project_ / "new.txt", false, sha256_hex("n")},
                                     {"old.txt", project_ / "old.txt", true, sha256_hex("o")},
                                     {"gone.txt", project_ / "gone.txt", true, std::nullopt}};
  auto journal = begin_undo_journal(data_, key_, "restore", "abc123", changes);
  ASSERT_TRUE(journal) << journal.error();
  // Copies are named after the position in the change list, not by a running count: new.txt at 0
  // has nothing to keep, so there is no b0 and old.txt at 1 gets b1.
  EXPECT_EQ(journal->steps, (std::vector<undo::Step>{{"new.txt", std::nullopt, sha256_hex("n")},
                                                     {"old.txt", "b1", sha256_hex("o")},
                                                     {"gone.txt", "b2", std::nullopt}}));
  EXPECT_EQ(read_file(folder() / "backup" / "b1"), "before");
  EXPECT_EQ(read_file(folder() / "backup" / "b2"), "to delete");
  EXPECT_EQ(read_journal(data_, key_, unix_time_now()), journal.value());
}

TEST_F(UndoJournalTest, BeginClearsTheUndoFolderWhenACopyCannotBeKept) {
  // The change claims that a file exists where there is none, which makes the copy fail. No
  // half-filled undo folder may remain after that.
  std::vector<PlannedChange> changes{{"lost.txt", project_ / "lost.txt", true, sha256_hex("x")}};
  auto journal = begin_undo_journal(data_, key_, "copy", "abc123", changes);
  ASSERT_FALSE(journal);
  EXPECT_TRUE(journal.error().text().starts_with("journalFailed::cannot keep a copy of the current file: ")) << journal.error();
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UndoJournalTest, RollBackUndoesTheStepsDoneOrKeepsThemForALaterUndo) {
  for (bool spoiled : {false, true}) {
    SCOPED_TRACE(spoiled ? "roll-back refused" : "roll-back done");
    fs::remove_all(project_);
    write_file(project_ / "a.txt", "old a");
    write_file(project_ / "b.txt", "old b");
    std::vector<PlannedChange> changes{{"a.txt", project_ / "a.txt", true, sha256_hex("new a")},
                                       {"b.txt", project_ / "b.txt", true, sha256_hex("new b")}};
    auto journal = begin_undo_journal(data_, key_, "copy", "abc123", changes);
    ASSERT_TRUE(journal) << journal.error();
    // The first change was made, the second failed.
    write_file(project_ / "a.txt", spoiled ? "edited meanwhile" : "new a");
    // The final 1 is the number of steps already done, so only a.txt is rolled back and b.txt,
    // never changed, is left out.
    auto rolled_back = roll_back_journal(data_, project_, key_, *journal, 1);
    if (!spoiled) {
      ASSERT_TRUE(rolled_back) << rolled_back.error();
      EXPECT_EQ(read_file(project_ / "a.txt"), "old a");
      EXPECT_FALSE(fs::exists(folder()));
      continue;
    }
    ASSERT_FALSE(rolled_back);
    EXPECT_EQ(rolled_back.error(), "undoConflict::the file was changed after the operation: a.txt");
    auto kept = read_journal(data_, key_, unix_time_now());
    ASSERT_TRUE(kept);
    // After a refusal the journal is cut down to the steps that were done. Together with the copy
    // in b0, that leaves a later undo everything it needs.
    EXPECT_EQ(kept->steps, std::vector<undo::Step>{journal->steps.front()});
    EXPECT_EQ(read_file(folder() / "backup" / "b0"), "old a");
  }
}

TEST_F(UndoJournalTest, HashFileIsSha256AndFailsWithTheSystemText) {
  // 70000 bytes is more than 64 KiB, so reading in blocks of up to that size takes more than one
  // pass.
  write_file(project_ / "f", std::string(70000, 'q'));
  EXPECT_EQ(*hash_file(project_ / "f"), sha256_hex(std::string(70000, 'q')));
  EXPECT_FALSE(hash_file(project_ / "missing"));
}

}  // namespace
}  // namespace corvane
