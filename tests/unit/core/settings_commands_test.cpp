/*
 * Runs the settings commands by name with JSON arguments, as a caller would, and checks the value
 * returned, the value stored and the events sent. Out-of-range numbers are brought into range,
 * while values of the wrong type are refused. Setters for one project need that project to be open
 * and announce the change; the app-wide ones do neither. Changing the excluded patterns also marks
 * open projects for a full scan, which the tests see through the project's handle.
 */
#include "core/project_settings.hpp"
#include "core/settings_accessors.hpp"

#include "error_of.hpp"
#include "zarn_engine_fixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using SettingsCommandsTest = testkit::EngineProjectTest;

std::size_t count_events(const testkit::RecordedEvents& events, std::string_view name) {
  std::size_t n = 0;
  // The comparison adds 1 for each matching event; the payload is not looked at.
  for (const auto& [event, payload] : events.all()) n += event == name;
  return n;
}

TEST_F(SettingsCommandsTest, IntervalIsClampedAndRounded) {
  // Values are rounded to the nearest 5 and kept within 10 to 60: 12 gives 10, 13 gives 15, 57
  // gives 55 and 58 gives 60. The last one is the largest 32-bit value, where adding 2 for
  // rounding before limiting it would wrap round to 1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{
      {0, 10}, {12, 10}, {13, 15}, {30, 30}, {57, 55}, {58, 60}, {61, 60}, {4294967295u, 60}};
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(call("set_auto_savepoint_interval_minutes", {{"minutes", given}}).value(), json(stored)) << given;
    EXPECT_EQ(load_app_settings(settings_->path()).auto_savepoint_interval_minutes, stored);
    EXPECT_EQ(call("get_auto_savepoint_interval_minutes", json::object()).value(), json(stored));
  }
  // These are refused and not adjusted; 4294967296 is one past the 32-bit range.
  for (const json& bad : {json(-1), json(1.5), json(4294967296ull), json("10")})
    EXPECT_TRUE(testkit::error_of(call("set_auto_savepoint_interval_minutes", {{"minutes", bad}})).text().starts_with("invalid args `minutes`"))
        << bad;
  // The last accepted value, 60, is still stored, so the refused calls wrote nothing.
  EXPECT_EQ(load_app_settings(settings_->path()).auto_savepoint_interval_minutes, 60u);
}

TEST_F(SettingsCommandsTest, CloudLimitsAndGenerations) {
  EXPECT_EQ(call("get_cloud_transfer_limits", json::object()).value().dump(), R"({"concurrency":4,"limit_mbps":0})");
  // Both values are out of range: 0 is raised to 1 and 20000 lowered to 10000. The 9 below is
  // lowered to 8.
  ASSERT_TRUE(call("set_cloud_transfer_limits", {{"concurrency", 0}, {"limitMbps", 20000}}));
  EXPECT_EQ(call("get_cloud_transfer_limits", json::object()).value().dump(), R"({"concurrency":1,"limit_mbps":10000})");
  ASSERT_TRUE(call("set_cloud_transfer_limits", {{"concurrency", 9}, {"limitMbps", 0}}));
  EXPECT_EQ(call("get_cloud_transfer_limits", json::object()).value().dump(), R"({"concurrency":8,"limit_mbps":0})");
  // Writes 0 straight into the file, past the setter, to show that the getter applies the lower
  // limit as well.
  ASSERT_TRUE(change_app_settings(settings_->path(), [](SettingsFile& s) { s.cloud_transfer_concurrency = 0; }));
  EXPECT_EQ(call("get_cloud_transfer_limits", json::object()).value()["concurrency"], 1);

  EXPECT_EQ(call("get_cloud_backup_generations", json::object()).value(), 3);
  ASSERT_TRUE(call("set_cloud_backup_generations", {{"count", 31}}));
  EXPECT_EQ(call("get_cloud_backup_generations", json::object()).value(), 30);
  // Unlike the concurrency, 0 is a valid count and stays 0; only the upper limit of 30 applies.
  ASSERT_TRUE(call("set_cloud_backup_generations", {{"count", 0}}));
  EXPECT_EQ(call("get_cloud_backup_generations", json::object()).value(), 0);
}

TEST_F(SettingsCommandsTest, FlagsAndActiveProject) {
  EXPECT_EQ(call("get_active_project", json::object()).value(), json(nullptr));
  // The path is stored as given, without a check that a project exists there.
  EXPECT_EQ(call("set_active_project", {{"projectPath", "/no/such/project"}}).value(), json(nullptr));
  EXPECT_EQ(call("get_active_project", json::object()).value(), "/no/such/project");
  EXPECT_EQ(call("get_require_savepoint_note", json::object()).value(), true);
  EXPECT_EQ(call("get_auto_savepoint_on_backup", json::object()).value(), true);
  // Both flags start as true, so only false can show that the setters had an effect.
  ASSERT_TRUE(call("set_require_savepoint_note", {{"required", false}}));
  ASSERT_TRUE(call("set_auto_savepoint_on_backup", {{"enabled", false}}));
  EXPECT_EQ(call("get_require_savepoint_note", json::object()).value(), false);
  EXPECT_EQ(call("get_auto_savepoint_on_backup", json::object()).value(), false);
  EXPECT_TRUE(events_->all().empty()) << "only the project setters send events";
}

TEST_F(SettingsCommandsTest, GlobalPatternsAreNormalisedAndRescanEveryProject) {
  open_project();
  auto handle = lookup_open_project(*client_, project_).value().handle;
  // Cleared after opening, so that a true value later can only come from the command.
  handle->needs_full_scan.store(false);
  // Spaces around a pattern are cut, then empty ones and repeats are dropped. Five entries leave
  // two, because *.PSD differs from *.psd in case and is kept.
  auto stored = call("set_excluded_patterns", {{"patterns", {"  *.psd ", "", "*.psd", "*.PSD", " "}}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, json({"*.psd", "*.PSD"}));
  EXPECT_EQ(call("get_excluded_patterns", json::object()).value(), json({"*.psd", "*.PSD"}));
  // The defaults are a list of their own, untouched by what was just stored.
  EXPECT_EQ(call("get_default_excluded_patterns", json::object()).value(), json({"<hidden>", "*.tmp", "Thumbs.db"}));
  EXPECT_TRUE(handle->needs_full_scan.load());
  EXPECT_TRUE(events_->all().empty());
}

TEST_F(SettingsCommandsTest, ProjectPatternsNeedAnOpenProject) {
  auto refused = call("set_project_excluded_patterns", {{"projectPath", project_}, {"patterns", {"*.psd"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "noProject::no project registered");
  // The refusal comes before any effect: no settings file and no event. Reading stays possible for
  // a project that is not open and gives an empty list.
  EXPECT_FALSE(std::filesystem::exists(project_settings_path(project_)));
  EXPECT_EQ(count_events(*events_, "corvane://project-settings-updated"), 0u);
  EXPECT_EQ(call("get_project_excluded_patterns", {{"projectPath", project_}}).value(), json::array());

  open_project();
  auto handle = lookup_open_project(*client_, project_).value().handle;
  handle->needs_full_scan.store(false);
  // The escape is an ideographic space, which counts as white space, so that entry becomes empty
  // and is dropped. The first two are equal once trimmed.
  auto stored = call("set_project_excluded_patterns", {{"projectPath", project_}, {"patterns", {" raw/ ", "raw/", "\u3000"}}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, json({"raw/"}));
  EXPECT_EQ(call("get_project_excluded_patterns", {{"projectPath", project_}}).value(), json({"raw/"}));
  EXPECT_TRUE(handle->needs_full_scan.load());
  auto events = events_->all();
  ASSERT_EQ(events.size(), 1u);
  // The payload is the project's path alone, so a listener has to read the new settings itself.
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"corvane://project-settings-updated", json(project_)}));
}

TEST_F(SettingsCommandsTest, AutoSavepointFlagCreatesTheProjectFile) {
  // Null means that the project has no value of its own, which is distinct from false.
  EXPECT_EQ(call("get_auto_savepoint_enabled", {{"projectPath", project_}}).value(), json(nullptr));
  EXPECT_EQ(testkit::error_of(call("set_auto_savepoint_enabled", {{"projectPath", project_}, {"enabled", true}})),
            "noProject::no project registered");
  open_project();
  ASSERT_TRUE(call("set_auto_savepoint_enabled", {{"projectPath", project_}, {"enabled", false}}));
  auto file = load_project_settings(project_settings_path(project_));
  EXPECT_EQ(file.auto_savepoint, false);
  // Only the flag is set; the file created for it holds defaults for the rest.
  EXPECT_EQ(file, (ProjectSettingsFile{false, {}, {}, {}, {}, {}}));
  EXPECT_EQ(call("get_auto_savepoint_enabled", {{"projectPath", project_}}).value(), false);
  // The count is one although the setter was called twice, as the refused call sent nothing.
  EXPECT_EQ(count_events(*events_, "corvane://project-settings-updated"), 1u);
  EXPECT_EQ(call("get_auto_savepoint_enabled", {{"projectPath", (dir_ / "elsewhere").string()}}).value(), json(nullptr));
}

}  // namespace
}  // namespace corvane
