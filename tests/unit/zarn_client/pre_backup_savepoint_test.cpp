#include "error_of.hpp"
#include "zarn_client/pre_backup_savepoint.hpp"

#include "core/settings_file.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "temp_dir.hpp"
#include "zarn_engine_fixture.hpp"

#include <fstream>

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

// An engine that, before the first commit it is asked for, lets another
// Corvane record `records` (NUL-separated paths, as the commit reads them)
// with the note "other Corvane", and leaves the file "done" in `scratch`.
std::filesystem::path other_corvane_before_commit(const testkit::TempDir& scratch, const std::filesystem::path& engine,
                                                  std::string_view records) {
  const std::filesystem::path mark = scratch / "done";
  const std::filesystem::path wrapper = scratch / "zarn";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = commit ] && [ ! -e '" << mark.string() << "' ]; then\n"
           << "  : > '" << mark.string() << "'\n"
           << "  '" << engine.string() << "' status --scan --reset > /dev/null || exit 97\n"
           << "  printf 'other Corvane\\0" << records << "' | '" << engine.string()
           << "' commit --stage-stdin > /dev/null || exit 98\n"
           << "fi\n"
           << "exec '" << engine.string() << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return wrapper;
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
  EXPECT_EQ(testkit::error_of(make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt)),
            "cancelled::initial recording cancelled");
  EXPECT_TRUE(history_of(*client_, project_).empty());
  auto project = lookup_open_project(*client_, project_).value();
  EXPECT_FALSE(project.handle->save_in_progress.load());
}

TEST_F(PreBackupSavepointTest, UnknownProjectIsTheFailure) {
  EXPECT_EQ(testkit::error_of(make_pre_backup_savepoint(*app_, *client_, "/not/open", std::nullopt)),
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

  ErrorOr<SavepointCreated> manual = fail_without_code("not run");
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

// Another Corvane, with its own data folder and so its own claim, records
// changes of the same folder between this one's last scan and its commit:
// the wrapper engine makes that save point just before the commit run, so
// no timing is involved. When it took everything, what is left to
// record is nothing, which is no failure: the backup goes on from its head.
TEST_F(PreBackupSavepointTest, AnotherCorvanesSavePointJustBeforeTheCommit) {
  struct Case {
    std::string name;
    std::string other_records;  // NUL-separated paths, as the commit reads them
    std::vector<std::string> messages;  // the history afterwards, newest first
  };
  const std::vector<Case> cases = {
      {"everything", "b.txt\\0c.txt", {"other Corvane", "base"}},
      {"a part", "b.txt", {"Before backup", "other Corvane", "base"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir scratch;
    const std::filesystem::path mark = scratch / "done";
    const std::filesystem::path wrapper = other_corvane_before_commit(scratch, engine_, c.other_records);
    project_ = (dir_ / "work" / c.name).string();
    std::filesystem::create_directories(project_);
    open_project();
    write("a.txt", "a");
    ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
    write("b.txt", "b");
    write("c.txt", "c");
    auto ours = std::make_shared<ZarnClient>(wrapper, settings_);
    ASSERT_TRUE(open_folder_as_project(*ours, project_));

    auto made = make_pre_backup_savepoint(*app_, *ours, project_, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the other save point was not made";
    std::vector<std::string> messages;
    for (const SavepointInfo& info : history_of(*client_, project_)) messages.push_back(info.message);
    EXPECT_EQ(messages, c.messages);
    auto status = read_project_status(*ours, project_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->empty());
    EXPECT_FALSE(lookup_open_project(*ours, project_).value().handle->save_in_progress.load());
  }
}

// The same for the first save point a schedule makes of a folder without
// history: when the other one recorded the folder's first save point, there
// is nothing left to make; a folder with nothing to record still fails.
TEST_F(PreBackupSavepointTest, AFirstSavePointAnotherCorvaneMadeMeanwhileIsNoFailure) {
  testkit::TempDir scratch;
  auto ours = std::make_shared<ZarnClient>(other_corvane_before_commit(scratch, engine_, "a.txt"), settings_);
  ASSERT_TRUE(open_folder_as_project(*ours, project_));
  EXPECT_EQ(testkit::error_of(create_backup_savepoint(*ours, project_, std::nullopt)), "nothingStaged::Nothing staged");

  write("a.txt", "a");
  auto made = create_backup_savepoint(*ours, project_, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(*made);
  EXPECT_TRUE(std::filesystem::exists(scratch / "done")) << "the other save point was not made";
  auto history = history_of(*ours, project_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, "other Corvane");
}

}  // namespace
}  // namespace corvane
