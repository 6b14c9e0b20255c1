// The local archive backup of a real project and its restore, through the
// engine: replacement of one's own archive, refusal of foreign files, the
// temporary file of a run, and the commands the page calls.

#include "backup_key/backup_key_store.hpp"
#include "base/sha256_hex.hpp"
#include "core/keychain.hpp"
#include "core/settings_file.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/local_backup.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "error_of.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/savepoints.hpp"

#include "encrypted_backup_fixture.hpp"
#include "rewrites_while_read.hpp"
#include "zarn_engine_fixture.hpp"

#include <csignal>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::encrypted_backup {
namespace {

namespace fs = std::filesystem;

using namespace testing_support;

class LocalBackupTest : public testkit::EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    app_->manage<Keychain>(keychain_);
    auto made = create_managed_backup_key(*keychain_, dir_ / "data", settings_->path(), "secret", false);
    ASSERT_TRUE(made) << made.error();
    backup_id_ = *made;
    open_project();
    write("a.txt", "alpha");
    write("art/big.bin", std::string(5'000'000, 'b') + "tail");
    write("d/x\\y.txt", "backslash");
    ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  }

  ErrorOr<EncryptedBackupReport> backup(const fs::path& destination, const std::string& passphrase = "") {
    return run_local_encrypted_backup(*app_, *client_, *keychain_, {project_, destination.string(), passphrase, {}, {}});
  }

  // The archive's files, restored into a new folder.
  bool restore_archive(const fs::path& restored) {
    fs::create_directories(restored);
    auto unlocked = read_backup_key_file(*keychain_, dir_ / "data", "").value();
    auto index = read_backup_archive(archive_, backup_id_).value();
    return static_cast<bool>(restore_encrypted_backup(index, restored, backup_id_, unlocked.key));
  }

  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::string backup_id_;
  fs::path archive_ = dir_ / "backups" / "new" / "Work.corvane";
};

TEST_F(LocalBackupTest, BackupRestoreAndReplace) {
  auto report = backup(archive_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->backup_id, backup_id_);
  EXPECT_GT(report->encrypted_chunks, 0u);
  EXPECT_FALSE(fs::exists(archive_temp_path(archive_)));
  EXPECT_EQ(get_local_backup_id(archive_).value(), backup_id_);

  auto second = backup(archive_);
  ASSERT_TRUE(second) << second.error();

  // Byte for byte, before the engine touches the restored folder.
  auto restored = dir_ / "restored";
  ASSERT_TRUE(restore_archive(restored));
  auto expected = tree_digests(project_);
  auto actual = tree_digests(restored);
  // The backslash name comes back one folder deeper.
  ASSERT_TRUE(expected.erase("d/x\\y.txt"));
  EXPECT_EQ(actual.at("d/x/y.txt"), base::sha256_hex(as_bytes("backslash")));
  actual.erase("d/x/y.txt");
  EXPECT_EQ(actual, expected);

  // Through the command: the restored folder opens as a project.
  auto opened_folder = dir_ / "opened";
  fs::create_directories(opened_folder);
  auto opened = call("restore_project_from_encrypted_backup",
                     {{"source", archive_.string()}, {"passphrase", ""}, {"destProjectPath", opened_folder.string()}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["path"], opened_folder.string());
  EXPECT_EQ(read_file(opened_folder / "art/big.bin"), read_file(fs::path(project_) / "art/big.bin"));
}

// Both runs count the same files, from none to all, for the page's bar.
TEST_F(LocalBackupTest, BackupAndRestoreTellTheFilesDoneOfAll) {
  auto backed_up = call("backup_project_encrypted", {{"projectPath", project_}, {"destination", archive_.string()},
                                                     {"passphrase", ""}});
  ASSERT_TRUE(backed_up) << backed_up.error();
  auto restored = dir_ / "restored";
  fs::create_directories(restored);
  auto opened = call("restore_project_from_encrypted_backup",
                     {{"source", archive_.string()}, {"passphrase", ""}, {"destProjectPath", restored.string()}});
  ASSERT_TRUE(opened) << opened.error();

  std::map<std::string, std::vector<nlohmann::json>> runs;
  for (const auto& count : events_->of("corvane://local-run-progress")) runs[count["kind"]].push_back(count);
  ASSERT_EQ(runs.size(), 2u);
  const auto& backup = runs["backup"];
  const auto& restore = runs["restore"];
  ASSERT_FALSE(backup.empty());
  ASSERT_FALSE(restore.empty());
  EXPECT_EQ(backup.back()["path"], project_);
  EXPECT_EQ(restore.back()["path"], restored.string());
  std::uint64_t total = backup.back()["total"];
  EXPECT_GT(total, 3u) << "the project's history is backed up with its files";
  for (const auto* run : {&backup, &restore}) {
    EXPECT_EQ(run->front()["done"], 0);
    EXPECT_EQ(run->back()["done"], total);
    for (std::size_t i = 0; i < run->size(); ++i) {
      EXPECT_EQ((*run)[i]["total"], total);
      if (i > 0) EXPECT_GE((*run)[i]["done"], (*run)[i - 1]["done"]);
    }
  }
}

// Names the engine's line format cannot carry plain are backed up and restored as they stand
// (the archive's own rules for a backslash and for bytes that are not UTF-8 have their tests).
TEST_F(LocalBackupTest, OddNamesComeBackAsTheyWere) {
  const std::vector<std::string> names{" lead.txt", "trail.txt ", "\xc2\xa0nbsp.txt", "nbsp.txt\xc2\xa0", "tab\tname.txt",
                                       "line\nbreak.txt", "cr\r.txt", "-x.txt", "--stdin", "odd/ in side /name.txt"};
  for (const auto& name : names) write(name, "bytes of " + name);
  ASSERT_TRUE(make_savepoint(*client_, project_, "odd names", std::nullopt));
  auto report = backup(archive_);
  ASSERT_TRUE(report) << report.error();
  auto restored = dir_ / "restored";
  ASSERT_TRUE(restore_archive(restored));
  auto actual = tree_digests(restored);
  for (const auto& name : names) {
    auto it = actual.find(name);
    ASSERT_NE(it, actual.end()) << ::testing::PrintToString(name);
    EXPECT_EQ(it->second, base::sha256_hex(as_bytes("bytes of " + name))) << ::testing::PrintToString(name);
  }
}

TEST_F(LocalBackupTest, ANameThatIsNotUtf8IsRefusedBeforeAnythingIsWrittenAndNamed) {
  write("layers/caf\xe9 \xe7\x94\xbb.psd", "bytes");
  auto report = backup(archive_);
  ASSERT_FALSE(report);
  // The folder and the readable part of the name, with U+FFFD for the byte that is not text.
  EXPECT_EQ(report.error(), "invalidBackupPath::layers/caf\xef\xbf\xbd \xe7\x94\xbb.psd");
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(archive_temp_path(archive_)));
}

TEST_F(LocalBackupTest, ForeignFilesAreLeftAlone) {
  fs::create_directories(archive_.parent_path());
  std::ofstream(archive_) << "not a tar archive";
  EXPECT_EQ(testkit::error_of(backup(archive_)),
            "backupConflictLocal::the existing file is not a backup of this project's history");
  EXPECT_EQ(read_file(archive_), "not a tar archive");
  EXPECT_EQ(testkit::error_of(call("check_local_backup_destination", {{"projectPath", project_}, {"destination", archive_.string()}})),
            "backupConflictLocal::the existing file is not a backup of this project's history");

  // Another key's archive.
  auto mine = dir_ / "backups" / "mine.corvane";
  ASSERT_TRUE(backup(mine));
  ASSERT_TRUE(delete_managed_backup_key(*keychain_, dir_ / "data"));
  ASSERT_TRUE(create_managed_backup_key(*keychain_, dir_ / "data", settings_->path(), "other", false));
  auto before = read_file(mine);
  EXPECT_EQ(testkit::error_of(backup(mine)),
            "backupConflictLocal::the existing file is not a backup of this project's history");
  EXPECT_EQ(read_file(mine), before);
}

TEST_F(LocalBackupTest, DestinationInsideTheProjectIsRefused) {
  EXPECT_EQ(testkit::error_of(backup(fs::path(project_) / "inside.corvane")),
            "invalidBackupDestination::backup destination must be outside the project folder");
  write("more.txt", "unsaved");
  ASSERT_TRUE(modify_json_file<SettingsRecord>(settings_->path(), [](SettingsFile& s) { s.auto_savepoint_on_backup = false; }));
  EXPECT_EQ(testkit::error_of(backup(archive_)), "unsavedChanges::1 unsaved change(s) must be saved before backup");
}

TEST_F(LocalBackupTest, LiveRunHoldsTheTemporaryFile) {
  fs::create_directories(archive_.parent_path());
  auto temp = ArchiveTempFile::create(archive_temp_path(archive_));
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_EQ(testkit::error_of(backup(archive_)), "File exists");
  EXPECT_TRUE(fs::exists(archive_temp_path(archive_)));
  EXPECT_FALSE(fs::exists(archive_));

  // The first run still owns its file and finishes into place.
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(temp->fd(), &held), 0);
  ASSERT_EQ(::stat(archive_temp_path(archive_).c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  ASSERT_EQ(::write(temp->fd(), "first", 5), 5);
  ASSERT_EQ(::rename(temp->path().c_str(), archive_.c_str()), 0);
  temp->keep();
  EXPECT_EQ(read_file(archive_), "first");
}

TEST_F(LocalBackupTest, KilledRunLeavesNoObstacle) {
  fs::create_directories(archive_.parent_path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto temp = ArchiveTempFile::create(archive_temp_path(archive_));
    ::raise(temp ? SIGKILL : SIGABRT);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(fs::exists(archive_temp_path(archive_)));
  auto report = backup(archive_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(fs::exists(archive_temp_path(archive_)));
  EXPECT_TRUE(fs::exists(archive_));
}

// The restored folder is opened as a project at the very end; when that fails
// (here the engine's first write into it meets a full disk) the chosen folder
// is given back empty, and a second try into it succeeds.
TEST_F(LocalBackupTest, RestoreThatFailsAtTheLastStepLeavesTheDestinationEmpty) {
  ASSERT_TRUE(backup(archive_));
  auto destination = dir_ / "opened";
  fs::create_directories(destination);
  const nlohmann::json args{{"source", archive_.string()}, {"passphrase", ""}, {"destProjectPath", destination.string()}};
  inject_faults({{{"argv", {"revision", "sync"}}, {"stderr", "[Error] No space left on device\n"}, {"exit", 1}}});
  auto failed = call("restore_project_from_encrypted_backup", args);
  ::unsetenv("ZARN_TEST_FAULTS");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().find("No space left on device") != std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(fs::is_empty(destination));
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".opened.")) << entry.path();
  EXPECT_FALSE(lookup_open_project(*client_, destination.string()));

  auto retried = call("restore_project_from_encrypted_backup", args);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(read_file(destination / "a.txt"), "alpha");
}

// Another Corvane, with a data folder of its own, records the unsaved changes
// of the same folder between this backup's first look and its look under the
// project lock. Finding nothing left to record is no failure; the backup goes
// on and holds the other run's save point.
TEST_F(LocalBackupTest, ChangesRecordedMeanwhileByAnotherRunDoNotFailTheBackup) {
  write("b.txt", "unsaved");
  auto unsaved = run_zarn(*client_, project_, {"status", "--scan", "--reset"});
  ASSERT_TRUE(unsaved) << unsaved.error();
  auto other_settings = std::make_shared<Settings>(dir_ / "other-data" / "settings.json");
  ZarnClient other(engine_, other_settings);
  ASSERT_TRUE(open_folder_as_project(other, project_));
  ASSERT_TRUE(make_savepoint(other, project_, "other", std::nullopt));
  // This run's first look still sees the changes as they were.
  inject_faults({{{"argv", {"status", "--scan", "--reset"}}, {"nth", 1}, {"stdout", *unsaved}, {"exit", 0}}});
  auto report = backup(archive_);
  ::unsetenv("ZARN_TEST_FAULTS");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(fs::exists(archive_));
  auto history = read_history_page(*client_, project_, std::nullopt, 10).value();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().message, "other");
}

// A file another program saves over, at its size, while the backup reads it is read again and
// archived whole as it is after the save; one that never holds still fails the backup, naming
// it, and leaves the archive as the last backup wrote it.
TEST_F(LocalBackupTest, AFileRewrittenWhileReadIsArchivedWholeOrTheBackupSaysSo) {
  const auto big = fs::canonical(project_) / "art/big.bin";
  const auto size = read_file(big).size();
  const std::string saved_over(size, 'n');
  {
    testkit::RewritesWhileRead rewrites;
    rewrites.add(big, {saved_over});
    auto report = backup(archive_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(rewrites.rewrites(big), 1);
  }
  ASSERT_TRUE(restore_archive(dir_ / "restored"));
  EXPECT_TRUE(read_file(dir_ / "restored/art/big.bin") == saved_over);

  ASSERT_TRUE(make_savepoint(*client_, project_, "saved over", std::nullopt));
  {
    testkit::RewritesWhileRead rewrites;
    rewrites.add(big, {std::string(size, 'x'), std::string(size, 'y')}, testkit::RewritesWhileRead::Repeat::forever);
    EXPECT_EQ(testkit::error_of(backup(archive_)), "backupSourceChanged::file changed during backup: " + big.string());
  }
  ASSERT_TRUE(restore_archive(dir_ / "restored-again"));
  EXPECT_TRUE(read_file(dir_ / "restored-again/art/big.bin") == saved_over);
}

TEST(EncryptedBackupTempFileTest, TempNames) {
  EXPECT_EQ(archive_temp_path("/b/Work_1a2b3c4d_2025-03-01.corvane"), "/b/Work_1a2b3c4d_2025-03-01.corvane.tmp");
  EXPECT_EQ(archive_temp_path("/b/Work.tar"), "/b/Work.corvane.tmp");
  EXPECT_EQ(archive_temp_path("/b/Work"), "/b/Work.corvane.tmp");
}

}  // namespace
}  // namespace corvane::encrypted_backup
