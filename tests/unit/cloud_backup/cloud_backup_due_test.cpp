// The due run of scheduled cloud backups with a controlled clock: which
// schedules run, how their next time moves, what the history records, and
// how a manual backup of the same project and target keeps a due one out.

#include "cloud_backup/backup_guard.hpp"
#include "cloud_backup/due_runs.hpp"
#include "cloud_backup/manual_backup.hpp"
#include "cloud_backup/schedules.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "core/project_settings.hpp"
#include "core/settings_accessors.hpp"
#include "core/settings_file.hpp"
#include "fake_desktop_shell.hpp"

#include <condition_variable>
#include <thread>

namespace corvane::testkit {
namespace {

using namespace cloud_backup;

// In seconds, like the stored next_backup_at. The times below are offsets from it: start_secs +
// 3600 is one 60-minute interval later.
constexpr std::uint64_t start_secs = 1'800'000'000;

// Two times are controlled apart. now_ decides which schedules are due and is what next times are
// counted from; clock_ measures how long a run takes. Moving one leaves the other alone, so a test
// can make a run slow without making anything due.
class CloudBackupDueTest : public CloudBackupRunTest {
 protected:
  // A failing ASSERT_TRUE leaves only this function, not the test that called it.
  void schedule(std::string plugin, std::uint64_t next, std::uint32_t minutes = 60) {
    CloudBackupSchedule record{project_, plugin, key_file_, minutes, next};
    ASSERT_TRUE(store_cloud_schedule(*client_, project_, record, plugin, minutes, *settings_));
  }

  // Loads the schedules from the settings path on each call, so a test sees what the run stored.
  // ADD_FAILURE stands in for an ASSERT macro, which cannot be used in a function that returns a
  // value.
  std::uint64_t next_of(std::string_view plugin) {
    for (const CloudBackupSchedule& stored : load_cloud_backup_schedules(settings_->path()))
      if (stored.plugin_name == plugin) return stored.next_backup_at;
    ADD_FAILURE() << "no schedule for " << plugin;
    return 0;
  }

  std::vector<DueBackupResult> run_due() { return run_due(*keychain_); }
  // The time is handed over as a function that reads now_, so assigning now_ is enough to move it
  // for the next run.
  std::vector<DueBackupResult> run_due(Keychain& keychain) {
    DueRunStates states{*app_, *client_, keychain, *settings_, memory_target(), clock_, [this] { return now_; }};
    auto results = run_scheduled_cloud_backup(std::nullopt, states);
    return results;
  }

  std::uint64_t now_ = start_secs;
};

TEST_F(CloudBackupDueTest, ADueScheduleRunsAndItsNextTimeMovesOneIntervalOn) {
  schedule("memory", start_secs);
  // One second ahead of now_ is not due yet, while a time equal to now_ is.
  schedule("later", start_secs + 1);
  auto results = run_due();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (DueBackupResult{project_, true, std::nullopt}));
  // A success leaves the error out of the JSON instead of writing it as null.
  EXPECT_EQ(to_json(results[0]).dump(), nlohmann::ordered_json({{"project_path", project_}, {"ok", true}}).dump());
  EXPECT_EQ(next_of("memory"), start_secs + 3600);
  EXPECT_EQ(next_of("later"), start_secs + 1);
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].trigger, "scheduled");
  EXPECT_TRUE(entries[0].ok);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupDueTest, AMissingKeyFailsEarlyAndTheProjectStaysClosed) {
  schedule("memory", start_secs);
  ASSERT_TRUE(delete_managed_backup_key(*keychain_, dir_ / "data"));
  remove_open_project(*client_, project_);
  // Running five seconds late tells two ways of counting apart: the next time is start_secs + 5 +
  // 3600, one interval after the run and not after the planned time.
  now_ = start_secs + 5;
  auto results = run_due();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error,
            "keyMissing::the backup key was deleted; scheduled backups resume once the same key is imported");
  EXPECT_EQ(next_of("memory"), start_secs + 5 + 3600);
  EXPECT_FALSE(registered_project_path(*client_, project_));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(events_named(backup_failed_event).size(), 1u);
}

// Every lookup answers one scripted outcome.
class LookupKeychain final : public MemoryKeychain {
 public:
  explicit LookupKeychain(ErrorOr<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  // Ignores which entry is asked for, and nothing stored in this keychain changes the answer.
  ErrorOr<std::optional<std::string>> get(std::string_view, std::string_view) override { return answer_; }

 private:
  ErrorOr<std::optional<std::string>> answer_;
};

// Nobody can type a passphrase for an unattended run: whatever keeps the
// cached key from it reads as the one code the page explains, never as the
// keychain's own text, and the project is not even opened.
TEST_F(CloudBackupDueTest, AKeyTheKeychainCannotGiveLocksScheduledBackups) {
  struct Case {
    std::string name;
    ErrorOr<std::optional<std::string>> lookup;
  };
  // The lookup finds nothing, fails, or gives a text that is no key. "AAAA" is valid base64 but
  // decodes to only three bytes.
  const std::vector<Case> cases = {
      {"nothing cached", std::optional<std::string>{}},
      {"no keyring", fail(keychain_unavailable_code,
                          "no keyring answers on this desktop: The name org.freedesktop.secrets was not provided "
                          "by any .service files")},
      {"keychain fault", fail(Error::from_text("Cannot get secret of a locked object"))},
      {"not base64", std::optional<std::string>("not base64 at all")},
      {"wrong length", std::optional<std::string>("AAAA")},
  };
  const std::string locked = "keyLocked::enter the backup key passphrase once to resume scheduled backups";
  schedule("memory", start_secs);
  remove_open_project(*client_, project_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupKeychain keychain(c.lookup);
    auto results = run_due(keychain);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, locked);
    EXPECT_EQ(next_of("memory"), now_ + 3600);
    EXPECT_FALSE(registered_project_path(*client_, project_));
    // Each failed run moves the schedule one interval on, so the time follows it to make the next
    // case due: the second case runs at start_secs + 3600, the fifth at start_secs + 14400.
    now_ = next_of("memory");
  }
  for (const HistoryEntry& entry : history()) EXPECT_EQ(entry.error, locked);
  EXPECT_EQ(events_named(backup_failed_event).size(), 1u);  // the same code again is not announced again
}

TEST_F(CloudBackupDueTest, AnAnnouncedFailureAsksForTheUsersAttentionOnTheMainWindow) {
  auto shell = std::make_shared<FakeShell>();
  app_->manage<DesktopShell>(shell);
  schedule("memory", start_secs);
  // A successful run comes first, to show that success asks for no attention.
  ASSERT_TRUE(run_due().at(0).ok);
  EXPECT_TRUE(shell->calls.empty());
  ASSERT_TRUE(delete_managed_backup_key(*keychain_, dir_ / "data"));
  // The first run moved the next time to start_secs + 3600, so this is past it and the schedule is
  // due again.
  now_ = start_secs + 7200;
  ASSERT_FALSE(run_due().at(0).ok);
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"attention main"}));
}

TEST_F(CloudBackupDueTest, AFailedUploadIsTriedAgainInFifteenMinutesAndAClosedProjectIsClosedAgain) {
  schedule("memory", start_secs);
  remove_open_project(*client_, project_);
  // Only the puts of chunks fail. The other operations go through, so the run gets as far as its
  // upload and can still clean up after the failure.
  store_.fault = [](std::string_view operation, const std::string& name) -> std::optional<FaultingStore::Fault> {
    if (operation == "put_file_no_replace" && is_chunk_name(name)) return FaultingStore::Fault{"notAuthorized::gone", {}};
    return std::nullopt;
  };
  auto results = run_due();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  // 900 seconds instead of the whole interval of 3600, which a run that fails on its key has to
  // wait.
  EXPECT_EQ(next_of("memory"), start_secs + 900);
  EXPECT_FALSE(registered_project_path(*client_, project_));
  auto announced = events_named(backup_failed_event);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["project_name"], "My Project");
  expect_nothing_left();
}

TEST_F(CloudBackupDueTest, ARunTakingHalfItsIntervalIsMarkedSlow) {
  schedule("memory", start_secs);
  ASSERT_EQ(run_due().size(), 1u);
  EXPECT_FALSE(history().back().warning);
  // The next run takes half of its 60 minutes: the time passes as its lock
  // is released.
  write("notes.txt", "slow");
  now_ = start_secs + 3600;
  store_.fault = [&](std::string_view operation, const std::string&) -> std::optional<FaultingStore::Fault> {
    // This moves only clock_; now_ stays at start_secs + 3600. The run still counts as a success
    // and merely carries the warning.
    if (operation == "delete") clock_.advance(std::chrono::minutes(30));
    return std::nullopt;
  };
  ASSERT_EQ(run_due().size(), 1u);
  store_.fault = nullptr;
  EXPECT_EQ(history().back().warning, "slowTransfer");
  EXPECT_TRUE(history().back().ok);
}

TEST_F(CloudBackupDueTest, AProjectWhoseHistoryIsBeingDeletedIsLeftForTheNextCall) {
  schedule("memory", start_secs);
  ASSERT_TRUE(modify_json_file<SettingsRecord>(settings_->path(), [&](SettingsFile& file) {
    file.history_deletions.push_back(DeletionRecord{"d1", std::filesystem::canonical(project_), {}, {}, false});
  }));
  // Skipped is not failed: with no history entry and the next time unchanged, the schedule is
  // still due at the next call.
  EXPECT_TRUE(run_due().empty());
  EXPECT_EQ(next_of("memory"), start_secs);
  EXPECT_TRUE(history().empty());
}

// A manual backup held inside its upload until the test lets it go.
class HeldUpload {
 public:
  explicit HeldUpload(FaultingStore& store) : store_(store) {
    // The hook runs on the thread that uploads, and stops it before the chunk is put.
    store_.before = [this](std::string_view operation, const std::string& name) {
      if (operation != "put_file_no_replace" || !is_chunk_name(name)) return;
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets the test's thread enter wait_until_held and
      // release. released_ is not set back, so later chunks pass without stopping.
      changed_.wait(lock, [&] { return released_; });
    };
  }
  // Lets a held upload go before removing the hook, which points to this object. The uploading
  // thread must have been joined by then, so the tests join it inside the block that owns this
  // object.
  ~HeldUpload() {
    release();
    store_.before = nullptr;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  FaultingStore& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(CloudBackupDueTest, AManualBackupRunningIntoTheSameSlotMakesTheDueOneWait) {
  schedule("memory", start_secs);
  // Written by the thread and read only after the join, which orders the two accesses.
  std::optional<ErrorOr<CloudBackupSummary>> manual;
  {
    HeldUpload held(store_);
    std::thread thread([&] {
      CloudBackupStates states{*app_, *client_, *plugins_, *hub_, *keychain_, *settings_, memory_target(), clock_};
      manual = start_cloud_backup({.project_path = project_, .plugin_name = "memory", .passphrase = "pw"}, states);
    });
    held.wait_until_held();
    // The call has to return without waiting for the manual backup: only this thread can release
    // the upload, so waiting here would hang the test.
    EXPECT_TRUE(run_due().empty());
    EXPECT_EQ(next_of("memory"), start_secs);
    held.release();
    thread.join();
  }
  ASSERT_TRUE(*manual) << manual->error();
  // Changed after the manual backup, so the slot restores to the present tree only if the due run
  // really made a backup of its own.
  write("notes.txt", "after the manual backup");
  // now_ has not moved. The schedule is due simply because the skipped call left its next time
  // alone.
  auto results = run_due();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error.value_or("");
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupDueTest, ASecondDueRunWhileOneIsUnderWayDoesNothing) {
  schedule("memory", start_secs);
  std::vector<DueBackupResult> first;
  {
    HeldUpload held(store_);
    std::thread thread([&] { first = run_due(); });
    held.wait_until_held();
    // Empty even though the schedule may still read as due: the run under way on the other thread
    // keeps this one from starting.
    EXPECT_TRUE(run_due().empty());
    held.release();
    thread.join();
  }
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].ok);
}

}  // namespace
}  // namespace corvane::testkit
