#include "zarn_client/pre_backup_savepoint.hpp"

#include "core/settings_file.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/savepoints.hpp"

#include "zarn_engine_fixture.hpp"

#include <chrono>
#include <thread>

namespace corvane {
namespace {

using PreBackupSavepointTest = testkit::EngineProjectTest;

std::vector<SavepointInfo> history_of(ZarnClient& client, const std::string& project) {
  return read_history_page(client, project, std::nullopt, 50).value();
}

std::size_t changed_events(const testkit::RecordedEvents& events, const std::string& project) {
  std::size_t count = 0;
  for (const auto& [name, payload] : events.all())
    if (name == "corvane://changed" && payload == nlohmann::json(project)) ++count;
  return count;
}

TEST(PreBackupSavepointMessageTest, JapaneseOnlyForAJaLocale) {
  EXPECT_EQ(pre_backup_savepoint_message("ja-JP"), "バックアップ前");
  EXPECT_EQ(pre_backup_savepoint_message("ja"), "バックアップ前");
  for (auto locale : {std::optional<std::string>{}, std::optional<std::string>{"en"},
                      std::optional<std::string>{"fr"}, std::optional<std::string>{"j"}})
    EXPECT_EQ(pre_backup_savepoint_message(locale), "Before backup");
}

TEST_F(PreBackupSavepointTest, RecordsUnsavedChangesWithItsMessage) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  write("b.txt", "b");
  auto made = make_pre_backup_savepoint(*app_, *client_, project_, std::string("ja-JP"));
  ASSERT_TRUE(made) << made.error();
  auto history = history_of(*client_, project_);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, "バックアップ前");
  EXPECT_EQ(changed_events(*events_, project_), 1u);

  // Nothing left to save: no save point and no event.
  ASSERT_TRUE(make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt));
  EXPECT_EQ(history_of(*client_, project_).size(), 2u);
  EXPECT_EQ(changed_events(*events_, project_), 1u);
}

TEST_F(PreBackupSavepointTest, SettingOffRecordsNothing) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  ASSERT_TRUE(modify_json_file<SettingsRecord>(settings_->path(),
                                               [](SettingsFile& s) { s.auto_savepoint_on_backup = false; }));
  write("b.txt", "b");
  ASSERT_TRUE(make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt));
  EXPECT_EQ(history_of(*client_, project_).size(), 1u);
}

TEST_F(PreBackupSavepointTest, FirstRecordingAsksAndADeclineFailsTheBackup) {
  open_project();
  set_dialog_presenter([](const DialogRequest& request) { return request.cancel_label; });
  write("a.txt", "a");
  EXPECT_EQ(make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt).error(),
            "cancelled::initial recording cancelled");
  EXPECT_TRUE(history_of(*client_, project_).empty());
  auto project = lookup_open_project(*client_, project_).value();
  EXPECT_FALSE(project.handle->save_in_progress.load());
}

TEST_F(PreBackupSavepointTest, UnknownProjectIsTheFailure) {
  EXPECT_EQ(make_pre_backup_savepoint(*app_, *client_, "/not/open", std::nullopt).error(),
            "noProject::no project registered");
}

// A backup that starts while a manual save point is being recorded waits
// for it; what the manual one recorded leaves nothing to save, and that is
// no failure.
TEST_F(PreBackupSavepointTest, BackupStartedDuringAManualSavePointSucceeds) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  write("b.txt", "b");
  write("c.txt", "c");
  inject_faults({{{"argv", {"commit"}}, {"delay_ms", 600}}});
  auto project = lookup_open_project(*client_, project_).value();

  ErrorOr<SavepointCreated> manual = fail("not run");
  std::thread saver([&] { manual = make_savepoint(*client_, project_, "manual", std::nullopt); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!project.handle->save_in_progress.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(project.handle->save_in_progress.load());

  auto before_backup = make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt);
  saver.join();
  ASSERT_TRUE(manual) << manual.error();
  ASSERT_TRUE(before_backup) << before_backup.error();
  auto history = history_of(*client_, project_);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, "manual");
  EXPECT_FALSE(project.handle->save_in_progress.load());
}

}  // namespace
}  // namespace corvane
