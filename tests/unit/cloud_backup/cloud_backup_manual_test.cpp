// The manual cloud backup from reservation to history entry, against the
// memory store: the progress road, the outcome records, and the refusals
// that must publish and record nothing.

#include "cloud_backup/backup_guard.hpp"
#include "cloud_backup/last_saved.hpp"
#include "cloud_backup/manual_backup.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "error_of.hpp"
#include "rewrites_while_read.hpp"

namespace corvane::testkit {
namespace {

using namespace cloud_backup;

class CloudBackupManualTest : public CloudBackupRunTest {
 protected:
  ErrorOr<CloudBackupSummary> run(ManualBackupRequest request = {}) {
    if (request.project_path.empty()) request.project_path = project_;
    if (request.plugin_name.empty()) request.plugin_name = "memory";
    if (request.passphrase.empty()) request.passphrase = "pw";
    CloudBackupStates states{*app_, *client_, *plugins_, *hub_, *keychain_, *settings_, resolve_, clock_};
    return start_cloud_backup(request, states);
  }

  // The phases of the published records, repeats folded.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& record : events_named(progress_event)) {
      std::string phase = record["phase"];
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }

  CloudTargetResolver resolve_ = memory_target();
};

TEST_F(CloudBackupManualTest, ABackupPublishesItsRoadAndRecordsItsOutcome) {
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "encrypting", "checking_remote", "uploading",
                                                 "completed"}));
  auto records = events_named(progress_event);
  EXPECT_EQ(records.front()["direction"], "upload");
  EXPECT_EQ(records.back()["finished"], true);
  auto lists = events_named(items_event);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0]["items"].empty());
  EXPECT_EQ(lists[1]["items"].size(), summary->transferred_files);

  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "cloud");
  EXPECT_EQ(entries[0].trigger, "manual");
  EXPECT_EQ(entries[0].destination, "memory");
  EXPECT_TRUE(entries[0].ok);
  EXPECT_TRUE(load_cloud_last_saved(project_).contains("memory"));
  auto work_stamps = stamp_file_path(dir_ / "data", project_, "memory", 0);
  EXPECT_TRUE(std::filesystem::exists(work_stamps));
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

// A file another program saves over, at its size, while the backup reads it: the completed
// backup restores it whole as it is after the save, and one that never holds still fails the run
// with the text the page shows, leaving the slot's last backup as it was.
TEST_F(CloudBackupManualTest, AFileRewrittenWhileReadIsBackedUpWholeOrTheRunSaysSo) {
  const auto large = std::filesystem::canonical(project_) / "large.bin";
  const auto size = std::filesystem::file_size(large);
  {
    testkit::RewritesWhileRead rewrites;
    rewrites.add(large, {std::string(size, 'n')});
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(rewrites.rewrites(large), 1);
  }
  const auto first = project_tree();
  EXPECT_EQ(first.at("large.bin"), std::string(size, 'n'));
  expect_slot_restores_to(first);

  write("large.bin", std::string(size, 'w'));  // a new time: the next run reads it
  {
    testkit::RewritesWhileRead rewrites;
    rewrites.add(large, {std::string(size, 'x'), std::string(size, 'y')}, testkit::RewritesWhileRead::Repeat::forever);
    auto failed = run();
    const std::string told = "backupSourceChanged::file changed during backup: " + large.string();
    EXPECT_EQ(testkit::error_of(failed), told);
    EXPECT_EQ(events_named(progress_event).back()["error"], told);
    EXPECT_EQ(history().back().error, told);
  }
  expect_slot_restores_to(first);
  expect_nothing_left();
}

// A completed run answers before its work folder is removed; the next one,
// started at once, makes a folder of its own beside the one going away.
TEST_F(CloudBackupManualTest, ARunRightAfterAnotherSucceedsAndTheirCleanUpsLeaveNothing) {
  ASSERT_TRUE(run());
  write("notes.txt", "changed right after the first backup");
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  auto entries = history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].ok && entries[1].ok);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupManualTest, ABusyTargetOrProjectIsRefusedWithoutATrace) {
  {
    auto reserved = reserve_cloud_transfer(*hub_, "memory");
    ASSERT_TRUE(reserved);
    EXPECT_EQ(testkit::error_of(run()), "cloudBackupBusy::a transfer to this cloud storage is already running");
  }
  {
    // A scheduled backup of this project to this target is running.
    auto guard = try_cloud_backup_guard(project_, "memory");
    ASSERT_TRUE(guard);
    EXPECT_EQ(testkit::error_of(run()), cloud_backup_guard_busy_error);
    EXPECT_FALSE(try_cloud_backup_guard(project_ + "/", "memory"));
    EXPECT_TRUE(try_cloud_backup_guard(project_, "other"));
  }
  EXPECT_TRUE(events_->all().empty());
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(run());
}

TEST_F(CloudBackupManualTest, AFailedUploadHasOneFinishedFailureAndAnEntryWithTheError) {
  store_.fault = [](std::string_view operation, const std::string& name) -> std::optional<FaultingStore::Fault> {
    if (operation == "put_file_no_replace" && is_chunk_name(name)) return FaultingStore::Fault{"notAuthorized::gone", {}};
    return std::nullopt;
  };
  auto summary = run();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with("cloudTransferFailed::")) << summary.error();
  int failed = 0;
  for (const auto& record : events_named(progress_event)) failed += record["phase"] == "failed";
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(events_named(progress_event).back()["error"], summary.error().text());
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, summary.error());
  EXPECT_FALSE(load_cloud_last_saved(project_).contains("memory"));
  EXPECT_FALSE(std::filesystem::exists(stamp_file_path(dir_ / "data", project_, "memory", 0)));
  expect_nothing_left();
}

TEST_F(CloudBackupManualTest, AMissingTargetFailsAfterThePreparingRecord) {
  resolve_ = [](std::string_view) -> ErrorOr<std::shared_ptr<CloudStore>> {
    return fail(codes::plugin_not_found, "backup target plugin not found");
  };
  EXPECT_EQ(testkit::error_of(run()), "pluginNotFound::backup target plugin not found");
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "failed"}));
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, "pluginNotFound::backup target plugin not found");
}

TEST_F(CloudBackupManualTest, AFailedScheduleRegistrationIsAnsweredAfterTheBackupIsRecorded) {
  // The memory target is no plugin, so the registration cannot find it.
  auto summary = run({.schedule_interval_minutes = 60});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "pluginNotFound::backup target plugin not found");
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ok);
  EXPECT_TRUE(load_cloud_last_saved(project_).contains("memory"));
  expect_slot_restores_to(project_tree());
}

}  // namespace
}  // namespace corvane::testkit
