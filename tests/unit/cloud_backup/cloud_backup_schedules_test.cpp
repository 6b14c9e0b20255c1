/*
 * Checks a project's cloud backup schedules and its last cloud save times, through the commands
 * and the functions behind them. A schedule lives in two places: the app settings hold this
 * device's record with its next due time, the project settings only plugin and interval.
 * Registering writes both, clearing removes from both, and listing merges them. Clearing a
 * schedule and recording a save need an opened project, while the reads do not.
 */
#include "backup_key/backup_key_store.hpp"
#include "cloud_backup/last_saved.hpp"
#include "cloud_backup/schedules.hpp"
#include "core/keychain.hpp"
#include "core/project_settings.hpp"
#include "core/settings_accessors.hpp"
#include "error_of.hpp"
#include "plugin/host.hpp"
#include "zarn_client/position.hpp"

#include "zarn_engine_fixture.hpp"

namespace corvane::cloud_backup {
namespace {

using nlohmann::json;

class CloudScheduleTest : public testkit::EngineProjectTest {
 protected:
  // A skip in the base SetUp only returns from that function, so without the check here the rest
  // would still run.
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    app_->manage<Keychain>(keychain_);
    app_->manage(std::make_shared<plugin::PluginHost>(dir_ / "data" / "plugins"));
  }

  std::filesystem::path project_settings() const { return project_settings_path(project_); }

  std::size_t changed_events() const {
    std::size_t n = 0;
    for (const auto& [event, payload] : events_->all()) n += event == "corvane://changed" && payload == project_;
    return n;
  }

  // Covers the overlaps of the two stores: "x" is in both, "z" only on the device, "y" only in the
  // project and twice, and "/other" has an "x" of its own. Both files are written directly, so the
  // project need not be open.
  void seed_schedules() {
    ASSERT_TRUE(change_app_settings(settings_->path(), [&](SettingsFile& file) {
      file.cloud_backup_schedules = {{"/other", "x", {}, 60, 1}, {project_, "x", {}, 120, 5000}, {project_, "z", {}, 300, 7000}};
    }));
    ASSERT_TRUE(modify_project_settings(project_settings(), [](ProjectSettingsFile& file) {
      file.cloud_backup_schedules = {{"y", 90}, {"x", 120}, {"y", 200}};
    }));
  }

  // Shared with the app, so a key that a test creates here is in the keychain the app holds.
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
};

TEST_F(CloudScheduleTest, ListingShowsRememberedSchedulesAsDisabled) {
  EXPECT_TRUE(list_cloud_backup_schedules(settings_->path(), project_).empty());
  seed_schedules();
  auto views = list_cloud_backup_schedules(settings_->path(), project_);
  // From the seed: "x" is in both stores but shows once, with the device's due time; "y" has no
  // device record, so it is disabled without a due time, and its first interval, 90, wins over
  // 200.
  EXPECT_EQ(views, (std::vector<CloudScheduleView>{
                       {true, "x", 120, 5000}, {true, "z", 300, 7000}, {false, "y", 90, std::nullopt}}))
      << "project not open, device schedules first, a second config of one plugin left out";
  auto answer = call("get_cloud_backup_schedule", {{"projectPath", project_}}).value();
  EXPECT_EQ(answer[2], json::parse(R"({"enabled":false,"plugin_name":"y","interval_minutes":90,"next_backup_at":null})"));
  EXPECT_EQ(answer[0]["next_backup_at"], 5000);
}

TEST_F(CloudScheduleTest, ClearingNeedsTheOpenProject) {
  seed_schedules();
  auto before = load_cloud_backup_schedules(settings_->path());
  auto refused = call("clear_cloud_backup_schedule", {{"projectPath", project_}, {"pluginName", "x"}});
  EXPECT_EQ(testkit::error_of(refused), "noProject::no project registered");
  EXPECT_EQ(load_cloud_backup_schedules(settings_->path()), before);
  EXPECT_EQ(load_project_settings(project_settings()).cloud_backup_schedules.size(), 3u);

  open_project();
  ASSERT_EQ(call("clear_cloud_backup_schedule", {{"projectPath", project_}, {"pluginName", "x"}}).value(), json(nullptr));
  auto left = load_cloud_backup_schedules(settings_->path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].project_path, "/other") << "another project's schedule of the plugin stays";
  EXPECT_EQ(left[1].plugin_name, "z");
  // Entries are matched by plugin name: clearing "x" takes three to two and leaves both "y"
  // entries as they were.
  EXPECT_EQ(load_project_settings(project_settings()).cloud_backup_schedules,
            (std::vector<CloudScheduleConfig>{{"y", 90}, {"y", 200}}));
  EXPECT_TRUE(call("clear_cloud_backup_schedule", {{"projectPath", project_}, {"pluginName", "nothing"}}))
      << "nothing to remove still succeeds";
}

TEST_F(CloudScheduleTest, RegistrationClampsAndMakesTheFirstSavepointOnce) {
  write("a.txt", "hello");
  open_project();
  auto backup_id = create_managed_backup_key(*keychain_, dir_ / "data", settings_->path(), "correct horse", false);
  ASSERT_TRUE(backup_id) << backup_id.error();
  // Nothing may be saved yet, or the later checks could not tie the save point to the
  // registration.
  ASSERT_TRUE(read_position(*client_, project_).value().latest.empty());

  ScheduleRequest request{project_, "target", "wrong", 90, std::nullopt};
  EXPECT_FALSE(store_checked_schedule(request, *app_, *client_, *keychain_, *settings_));
  EXPECT_TRUE(read_position(*client_, project_).value().latest.empty()) << "a bad key stops before the save point";
  EXPECT_TRUE(load_cloud_backup_schedules(settings_->path()).empty());

  // Requested and stored minutes, held to 60 through 1440: 0 and 1 rise to 60, 5000 drops to 1440.
  // The case of 0 must stay first, because it alone supplies the passphrase.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{{0, 60}, {1, 60}, {60, 60}, {90, 90}, {1440, 1440}, {5000, 1440}};
  for (const auto& [given, stored] : cases) {
    request.passphrase = given == 0 ? "correct horse" : "";  // later runs take the cached key
    request.interval_minutes = given;
    // Clock readings on both sides of the call bound the due time, which follows the clamped
    // interval: for 5000 it is 1440 * 60 = 86400 s ahead, not 300000.
    auto start = unix_now_secs();
    auto view = store_checked_schedule(request, *app_, *client_, *keychain_, *settings_);
    ASSERT_TRUE(view) << view.error();
    auto end = unix_now_secs();
    EXPECT_TRUE(view->enabled);
    EXPECT_EQ(view->interval_minutes, stored) << given;
    ASSERT_TRUE(view->next_backup_at);
    EXPECT_GE(*view->next_backup_at, start + stored * 60);
    EXPECT_LE(*view->next_backup_at, end + stored * 60);

    auto schedules = load_cloud_backup_schedules(settings_->path());
    ASSERT_EQ(schedules.size(), 1u) << "one record per project and plugin";
    EXPECT_EQ(schedules[0].interval_minutes, stored);
    EXPECT_EQ(schedules[0].next_backup_at, *view->next_backup_at);
    EXPECT_EQ(schedules[0].key_file.backup_id, *backup_id);
    EXPECT_EQ(load_project_settings(project_settings()).cloud_backup_schedules,
              (std::vector<CloudScheduleConfig>{{"target", stored}}));
  }
  EXPECT_FALSE(read_position(*client_, project_).value().latest.empty());
  // Counted over the whole test: the unsaved a.txt gives the first of six registrations something
  // to record, and the other five add no event.
  EXPECT_EQ(changed_events(), 1u) << "only the first registration records a save point";
}

// No backup key is created here and the passphrase is empty, yet the answer is the missing plugin.
TEST_F(CloudScheduleTest, CommandRefusesAnUnknownTargetAndStoresNothing) {
  open_project();
  auto refused = call("set_cloud_backup_schedule", {{"projectPath", project_},
                                                    {"pluginName", "gone"},
                                                    {"passphrase", ""},
                                                    {"intervalMinutes", 60}});
  EXPECT_EQ(testkit::error_of(refused), "pluginNotFound::backup target plugin not found");
  EXPECT_TRUE(load_cloud_backup_schedules(settings_->path()).empty());
  EXPECT_TRUE(load_project_settings(project_settings()).cloud_backup_schedules.empty());
}

TEST_F(CloudScheduleTest, LastSavedTimePerTarget) {
  EXPECT_EQ(call("get_cloud_last_saved", {{"projectPath", (dir_ / "nowhere").string()}}).value(), json::object());
  EXPECT_EQ(testkit::error_of(record_cloud_last_saved(*client_, project_, "b")), "noProject::no project registered");
  open_project();
  // Saved times are in milliseconds but this clock gives whole seconds, so the window is widened
  // to full seconds: a save at 12.345 s must fall between 12000 and 13000.
  auto start = unix_now_secs() * 1000;
  ASSERT_TRUE(record_cloud_last_saved(*client_, project_, "b"));
  ASSERT_TRUE(record_cloud_last_saved(*client_, project_, "a"));
  auto end = (unix_now_secs() + 1) * 1000;
  auto saved = call("get_cloud_last_saved", {{"projectPath", project_}}).value();
  ASSERT_EQ(saved.size(), 2u);
  for (const char* plugin : {"a", "b"}) {
    EXPECT_GE(saved[plugin].get<std::uint64_t>(), start);
    EXPECT_LE(saved[plugin].get<std::uint64_t>(), end);
  }
  auto first_b = saved["b"].get<std::uint64_t>();
  // Lets the millisecond clock move on; two saves within one millisecond would be equal and fail
  // the strict comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(record_cloud_last_saved(*client_, project_, "b"));
  EXPECT_GT(load_cloud_last_saved(project_).at("b"), first_b) << "a later backup replaces the time";
}

}  // namespace
}  // namespace corvane::cloud_backup
