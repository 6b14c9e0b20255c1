// The preparation of a cloud backup: the slot choice against what the
// target's slots hold, the work folder's life, the encryption lock and the
// chosen slot kept in the project settings.

#include "base/sha256_hex.hpp"
#include "cloud_backup/stamps.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "core/project_settings.hpp"
#include "encrypted_backup/manifest.hpp"
#include "error_of.hpp"

#include <thread>

namespace corvane::testkit {
namespace {

namespace eb = encrypted_backup;
using cloud_backup::CloudBackupWork;

// Adds two helpers to the upload fixture: one plants a manifest straight on the in-memory target,
// the other lists what is left in the temp folder. The tests call prepare() and judge the slot it
// chose or the error it gave.
class CloudBackupPreparationTest : public CloudBackupUploadTest {
 protected:
  // A sealed manifest of another repository (or of this key's newer
  // version) as the "current" object of one of this project's slots.
  void place_foreign_current(std::uint32_t slot, std::uint32_t version = 3) {
    eb::Manifest manifest;
    manifest.version = version;
    manifest.backup_id = key_file_.backup_id;
    // The manifest carries this key's backup ID and is sealed with this key, so it can be opened;
    // only the repository pair of nines makes it foreign.
    auto sealed = eb::serialize_backup_manifest(
        manifest, eb::RepositoryPair{"99999999999999999999999999999999", std::nullopt}, key_);
    ASSERT_TRUE(sealed) << sealed.error();
    CloudLayout layout = new_cloud_layout(memory_, key_file_.backup_id, clock_);
    ASSERT_TRUE(put_file_at_path(layout, slot_folder(slot), "current", *sealed));
  }

  std::vector<std::string> temp_entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(CloudBackupPreparationTest, AFirstBackupBuildsItsSnapshotInAWorkFolderThatGoesWithTheRecord) {
  make_project();
  std::filesystem::path folder;
  {
    auto work = prepare();
    ASSERT_TRUE(work) << work.error();
    EXPECT_EQ(work->plan.slot, 0u);
    EXPECT_FALSE(work->plan.previous_current);
    EXPECT_FALSE(work->manifest_fingerprint);
    EXPECT_FALSE(work->loaded_stamps);
    EXPECT_EQ(work->project_folder_name, "My Project");
    EXPECT_EQ(work->plan.slot_folder, slot_folder(0));
    // The inner scope ends the record's life, and its work folder with it, so the path is copied
    // out first for the check after the scope.
    folder = work->work_folder.path();
    EXPECT_TRUE(folder.filename().string().starts_with("corvane-cloud-upload-")) << folder;
    EXPECT_TRUE(std::filesystem::exists(work->snapshot_folder() / "manifest.enc"));
    ASSERT_EQ(cloud_backup::live_work_folders(), std::vector<std::filesystem::path>{folder});
    EXPECT_EQ(work->snapshot.manifest_fingerprint.size(), 64u);
    EXPECT_EQ(work->stamp_file,
              cloud_backup::stamp_file_path(dir_ / "data", project_, "memory", 0));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(cloud_backup::live_work_folders().empty());
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(CloudBackupPreparationTest, ASlotOfAnotherProjectIsRefusedWithTheNextUsableOne) {
  make_project();
  struct Case {
    std::vector<std::uint32_t> foreign;
    std::uint32_t requested;
    std::string error;
  };
  // The answer names a free slot after the requested one: with 0 taken it is 1, with 0 to 2 taken
  // it is 3, and after 4294967295, the largest 32-bit number, the search goes on at 0.
  const std::vector<Case> cases{
      {{0}, 0, "backupConflict::1"},
      {{0, 1, 2}, 0, "backupConflict::3"},
      {{4294967295u}, 4294967295u, "backupConflict::0"},
  };
  for (const Case& test : cases) {
    // Each case starts from an empty target, so slots planted by the case before cannot shift the
    // answer.
    for (const MemoryObject& top : memory_.children_of("root")) memory_.remove(top.handle);
    for (std::uint32_t slot : test.foreign) place_foreign_current(slot);
    auto work = prepare(test.requested);
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error(), test.error);
    EXPECT_TRUE(temp_entries().empty());
  }
}

// The slot's backup names a save point older than the project's head, so
// the engine is asked whether the history holds it: a run that fails, or
// one whose answer does not name the save point, says nothing about whose
// backup it is, and is the preparation's error.
TEST_F(CloudBackupPreparationTest, AFailedSavePointLookupIsTheRunsErrorNotAConflict) {
  make_project();
  fake_history(1);
  ASSERT_TRUE(backup());
  // The manifest is decoded to learn the save point's ID, which the expected text of the last two
  // cases quotes.
  auto previous = eb::decode_backup_manifest(*slot_bytes("current"), key_file_.backup_id, key_);
  ASSERT_TRUE(previous && previous->head) << (previous ? "no head" : previous.error().text());
  const std::string unreadable = "unknown::cannot read the engine's answer about save point " + *previous->head;
  // Called again after the backup, so the slot's manifest names the earlier save point and the
  // lookup is needed.
  fake_history(1);
  struct Case {
    nlohmann::json fault;
    std::string error;
  };
  // Four ways to get no answer: the engine dies by signal 9, it exits with 1 and a message, whose
  // "[Error] " mark is cut off, or it exits with 0 but prints nothing or something unrelated.
  const std::vector<Case> cases{
      {{{"argv", {"revision", "info"}}, {"signal", 9}}, "zarnFailed::zarn stopped without a message (it was ended by signal 9)"},
      {{{"argv", {"revision", "info"}}, {"stderr", "[Error] Repository is locked by another run\n"}, {"exit", 1}},
       "unknown::Repository is locked by another run"},
      {{{"argv", {"revision", "info"}}, {"stdout", ""}, {"exit", 0}}, unreadable},
      {{{"argv", {"revision", "info"}}, {"stdout", "the engine said something else\n"}, {"exit", 0}}, unreadable},
  };
  for (const Case& test : cases) {
    // The faults travel in an environment variable, which is cleared before the assertions, so a
    // failed one cannot leave it set for later tests.
    inject_faults({test.fault});
    auto work = prepare(0);
    ::unsetenv("ZARN_TEST_FAULTS");
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error(), test.error);
  }
  // Without a fault the same slot is accepted, so the errors above came from the lookup and not
  // from a conflict.
  auto work = prepare(0);
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(work->plan.slot, 0u);
}

TEST_F(CloudBackupPreparationTest, FiftyForeignSlotsLeaveNoFreeSlot) {
  make_project();
  // Slots 0 to 49 are all foreign: the search gives up with an error of its own instead of
  // proposing slot 50.
  for (std::uint32_t slot = 0; slot < 50; ++slot) place_foreign_current(slot);
  auto work = prepare(0);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error(), "invalidBackupDestination::no free cloud backup slot");
}

TEST_F(CloudBackupPreparationTest, ABackupOfANewerVersionIsRefusedWithoutSearching) {
  make_project();
  // This manifest is foreign as well as too new; the version is judged first, so the answer is not
  // backupConflict::1.
  place_foreign_current(0, 99);
  auto work = prepare(0);
  ASSERT_FALSE(work);
  EXPECT_TRUE(work.error().text().starts_with("newerBackupVersion::")) << work.error();
}

TEST_F(CloudBackupPreparationTest, TheChosenSlotIsStoredOnlyWhenOneWasAsked) {
  make_project();
  auto settings_file = project_settings_path(project_);
  ASSERT_TRUE(prepare());
  EXPECT_FALSE(load_project_settings(settings_file).cloud_backup_copy);
  ASSERT_TRUE(prepare(2));
  EXPECT_EQ(load_project_settings(settings_file).cloud_backup_copy, 2u);
  // Without a request the stored slot is used.
  auto work = prepare();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->plan.slot, 2u);
}

TEST_F(CloudBackupPreparationTest, ASecondPreparationWaitsForTheEncryptionLockAndSaysSoOnce) {
  make_project();
  std::unique_lock held(cloud_backup::cloud_encryption_lock());
  std::atomic<int> waited{0};
  std::optional<ErrorOr<CloudBackupWork>> result;
  std::thread second([&] { result = prepare(std::nullopt, [&] { ++waited; }); });
  while (waited.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(result);
  // Must come before the join: the thread waits for this lock and would never end.
  held.unlock();
  second.join();
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(waited.load(), 1);
}

TEST_F(CloudBackupPreparationTest, ThePreviousBackupAndItsStampsAreReadForReuse) {
  make_project();
  ASSERT_TRUE(backup());
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  ASSERT_TRUE(work->plan.previous_current);
  // The fingerprint is the SHA-256 of the sealed object as stored, not of the decoded manifest,
  // and the stamps must carry the same one to belong to this backup.
  EXPECT_EQ(work->manifest_fingerprint, base::sha256_hex(*slot_bytes("current")));
  EXPECT_FALSE(work->plan.previous_chunk_ids.empty());
  ASSERT_TRUE(work->loaded_stamps);
  EXPECT_EQ(work->loaded_stamps->files.size(), 3u);
  EXPECT_EQ(work->loaded_stamps->manifest_fingerprint, work->manifest_fingerprint);
  // Nothing changed, so the new manifest lists the same files.
  EXPECT_TRUE(work->snapshot.unchanged);
}

TEST_F(CloudBackupPreparationTest, FolderNamesThatCannotNameACloudFolderAreRefused) {
  // The explicit length keeps the zero byte: taken as a plain literal, the last name would end
  // there and be "a".
  for (std::string_view name : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)})
    EXPECT_EQ(testkit::error_of(cloud_backup::validate_cloud_folder_name(name)),
              "invalidBackupManifest::invalid cloud backup folder name")
        << name;
  EXPECT_TRUE(cloud_backup::validate_cloud_folder_name("My Project"));
}

}  // namespace
}  // namespace corvane::testkit
