/*
 * Checks how per-project settings are read, written and recovered from a backup, how they combine
 * with the app-wide settings, and how a cloud schedule and the main window's size are stored. The
 * plain file tests work in a temporary folder, writing raw text with one helper and comparing the
 * bytes on disk with another. The schedule test needs an open project and its client from the
 * engine fixture, because storing is refused for a path that is not registered.
 */
#include "core/project_settings.hpp"

#include "cloud_backup/schedules.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"

#include "error_of.hpp"
#include "zarn_engine_fixture.hpp"

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

std::string slurp(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are, so the comparison is byte for byte. A file that
  // cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes past modify_project_settings, so a test can leave text on disk that the normal save would
// not produce, without the save's own handling of the previous file.
void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ProjectSettingsFileTest, MissingFolderReadsDefaultsAndFirstWriteHasAllKeys) {
  testkit::TempDir dir;
  auto file = project_settings_path(dir.path());
  EXPECT_EQ(file, dir / ".corvane" / "settings.json");
  EXPECT_EQ(load_project_settings(file), ProjectSettingsFile{});
  // Only one key is changed, yet the file must list all of them with their defaults, in this order
  // and with a closing newline.
  ASSERT_TRUE(modify_project_settings(file, [](ProjectSettingsFile& s) { s.auto_savepoint = false; }));
  EXPECT_EQ(slurp(file),
            "{\n  \"auto_savepoint\": false,\n  \"cloud_backup_copy\": null,\n  \"excluded_patterns\": [],\n"
            "  \"cloud_backup_schedules\": [],\n  \"cloud_last_saved\": {},\n  \"savepoint_marks\": {}\n}\n");
}

TEST(ProjectSettingsFileTest, ReadingTolerance) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Null is accepted for the two optional values but not for lists, maps or a mark's note. Unknown
  // keys pass while repeated known ones are refused, inside a mark too. The numbers sit at the
  // edges: 4294967296 is one past 32 bits and 18446744073709551616 one past 64.
  const std::vector<Case> cases{
      {"{}", true},
      {R"({"auto_savepoint": null, "cloud_backup_copy": null})", true},
      {R"({"own_key": [1, {"x": 2}], "auto_savepoint": true})", true},
      {R"({"excluded_patterns": null})", false},
      {R"({"savepoint_marks": null})", false},
      {R"({"cloud_backup_copy": -1})", false},
      {R"({"cloud_backup_copy": 4294967296})", false},
      {R"({"cloud_backup_copy": 1.0})", false},
      {R"({"cloud_last_saved": {"p": 18446744073709551615}})", true},
      {R"({"cloud_last_saved": {"p": 18446744073709551616}})", false},
      {R"({"savepoint_marks": {}, "savepoint_marks": {}})", false},
      {R"({"savepoint_marks": {"h": {"note": null}}})", false},
      {R"({"savepoint_marks": {"h": {"kind": "final", "kind": "final"}}})", false},
      {R"({"cloud_backup_schedules": [{"plugin_name": "p", "interval_minutes": 60}]})", true},
      {"null", false},
      {"", false},
      {"{} x", false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    put(dir / "settings.json", c.text);
    // The parser is called directly because load_project_settings hands back settings without an
    // error, which would hide a refusal.
    auto parsed = parse_project_settings_file(dir / "settings.json");
    EXPECT_EQ(parsed.has_value(), c.readable) << c.text << (parsed ? "" : " -> " + parsed.error().text());
  }
}

TEST(ProjectSettingsFileTest, MarksDefaultsAndUnknownKeysDroppedOnSave) {
  testkit::TempDir dir;
  auto file = project_settings_path(dir.path());
  // The marks are written with b before a, so the order found after saving must come from the
  // save.
  put(file, R"({"mine": 1, "savepoint_marks": {"b": {"kind": "final"}, "a": {"note": "n", "extra": 0}}})");
  auto loaded = load_project_settings(file);
  EXPECT_EQ(loaded.savepoint_marks.at("a"), (SavepointMark{std::nullopt, "n"}));
  EXPECT_EQ(loaded.savepoint_marks.at("b"), (SavepointMark{"final", ""}));
  // A change that does nothing still rewrites the file, and that is what drops the unknown key.
  ASSERT_TRUE(modify_project_settings(file, [](ProjectSettingsFile&) {}));
  auto text = slurp(file);
  EXPECT_EQ(text.find("mine"), std::string::npos);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\"")) << "marks in byte order of their keys";
}

TEST(ProjectSettingsFileTest, RejectedFileFallsBackToItsBackup) {
  testkit::TempDir dir;
  auto file = project_settings_path(dir.path());
  // Two saves are needed: the second leaves the first one's content as the backup. After the
  // current file is spoiled, the list is therefore only *.psd, without *.ai.
  ASSERT_TRUE(modify_project_settings(file, [](ProjectSettingsFile& s) { s.excluded_patterns = {"*.psd"}; }));
  ASSERT_TRUE(modify_project_settings(file, [](ProjectSettingsFile& s) { s.excluded_patterns = {"*.psd", "*.ai"}; }));
  put(file, R"({"excluded_patterns": null})");
  EXPECT_EQ(project_excluded_patterns(file), std::vector<std::string>{"*.psd"});
  auto loaded = load_project_settings_with_backup(file);
  ASSERT_TRUE(loaded) << loaded.error();
  // Loading succeeds from the backup, and this flag is how a caller learns that the current file
  // was rejected.
  EXPECT_FALSE(loaded->current_valid);
}

TEST(ProjectSettingsFileTest, EffectiveListKeepsRepeats) {
  testkit::TempDir dir;
  auto app_file = dir / "data" / "settings.json";
  ASSERT_TRUE(change_app_settings(app_file, [](SettingsFile& s) { s.excluded_patterns = {"*.tmp", "<hidden>"}; }));
  ASSERT_TRUE(modify_project_settings(project_settings_path(dir / "p"),
                                      [](ProjectSettingsFile& s) { s.excluded_patterns = {"*.psd", "*.tmp"}; }));
  // The app's patterns come first and the project's follow. *.tmp is in both lists and stays
  // twice.
  EXPECT_EQ(effective_excluded_patterns(app_file, dir / "p"),
            (std::vector<std::string>{"*.tmp", "<hidden>", "*.psd", "*.tmp"}));
  EXPECT_TRUE(project_excluded_patterns(project_settings_path(dir / "none")).empty());
}

TEST(ProjectSettingsFileTest, RemoveListEntryKeepsTheOthersInOrder) {
  std::vector<CloudScheduleConfig> list{{"a", 60}, {"b", 90}, {"a", 120}, {"c", 60}};
  // Both entries named a go, leaving b and c in their order. Names are compared with case, so
  // removing A changes nothing.
  remove_list_entry(list, "a");
  EXPECT_EQ(list, (std::vector<CloudScheduleConfig>{{"b", 90}, {"c", 60}}));
  remove_list_entry(list, "A");
  EXPECT_EQ(list.size(), 2u);
}

using CloudScheduleStoreTest = testkit::EngineProjectTest;

TEST_F(CloudScheduleStoreTest, StoresBothSidesWithClampedInterval) {
  open_project();
  CloudBackupSchedule schedule;
  schedule.project_path = project_;
  schedule.plugin_name = "drive";
  schedule.interval_minutes = 30;
  // The name and interval arguments go to the project's file, while the schedule object goes to
  // the app's. Here they differ on purpose: the project gains other at 120, and the app side still
  // gets drive.
  ASSERT_TRUE(store_cloud_schedule(*client_, project_, schedule, "other", 120, *settings_));
  ASSERT_TRUE(store_cloud_schedule(*client_, project_, schedule, "drive", 60, *settings_));
  schedule.interval_minutes = 5000;
  ASSERT_TRUE(store_cloud_schedule(*client_, project_, schedule, "drive", 1440, *settings_));

  // The second interval for drive replaced its 60 and did not add an entry, while other was left
  // alone.
  EXPECT_EQ(load_project_settings(project_settings_path(project_)).cloud_backup_schedules,
            (std::vector<CloudScheduleConfig>{{"other", 120}, {"drive", 1440}}));
  auto stored = load_cloud_backup_schedules(settings_->path());
  // All three calls carried a schedule for drive, so the app side holds one entry. Its 5000
  // minutes come back as 1440, the upper limit.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].interval_minutes, 1440u);

  schedule.interval_minutes = 30;
  schedule.plugin_name = "box";
  ASSERT_TRUE(store_cloud_schedule(*client_, project_, schedule, "box", 60, *settings_));
  stored = load_cloud_backup_schedules(settings_->path());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].plugin_name, "box");
  // The schedule asked for 30 minutes, which is raised to the lower limit of 60.
  EXPECT_EQ(stored[1].interval_minutes, 60u);

  // The added slash makes a different path text, and that is enough for the project not to be
  // found.
  EXPECT_EQ(testkit::error_of(store_cloud_schedule(*client_, project_ + "/", schedule, "box", 60, *settings_)),
            "noProject::no project registered");
}

TEST(MainWindowStateTest, StoresLogicalSizeOfTheMainWindow) {
  testkit::TempDir dir;
  auto file = dir / "settings.json";
  auto window = [](std::uint32_t w, std::uint32_t h, double scale, bool maximized) {
    // The lambdas capture by copy, so the probe stays usable after this helper has returned.
    return WindowProbe{[=]() -> ErrorOr<WindowProbe::PhysicalSize> { return WindowProbe::PhysicalSize{w, h}; },
                       [=]() -> ErrorOr<double> { return scale; }, [=]() -> ErrorOr<bool> { return maximized; }};
  };
  EXPECT_EQ(probe_window_state(window(2880, 1800, 2, true)), (WindowState{1440, 900, true}));
  // The logical size is the physical one divided by the scale, rounded, and at least 1: 1/3 rounds
  // to 0 and is raised to 1, while 5/3 rounds to 2.
  EXPECT_EQ(probe_window_state(window(1, 5, 3, false)), (WindowState{1, 2, false}));
  EXPECT_EQ(probe_window_state(window(3, 3, 2, false)), (WindowState{2, 2, false})) << "halves away from zero";
  // A scale of 0 cannot be divided by, so there is no state at all.
  EXPECT_FALSE(probe_window_state(window(10, 10, 0, false)));

  WindowLookup none{[](std::string_view) { return std::optional<WindowProbe>{}; }};
  save_main_window_state(file, none);
  EXPECT_FALSE(std::filesystem::exists(file));

  auto failing = window(10, 10, 1, false);
  // Size and scale still answer here. One failing part is enough for nothing to be saved, so no
  // half-filled state reaches the file.
  failing.is_maximized = []() -> ErrorOr<bool> { return fail_without_code("window is closing"); };
  save_main_window_state(file, WindowLookup{[&](std::string_view) { return std::optional<WindowProbe>(failing); }});
  EXPECT_FALSE(std::filesystem::exists(file));

  std::string asked;
  save_main_window_state(file, WindowLookup{[&](std::string_view label) {
                           asked = label;
                           return std::optional<WindowProbe>(window(2880, 1800, 2, false));
                         }});
  EXPECT_EQ(asked, "main");
  EXPECT_EQ(load_app_settings(file).window_state, (WindowState{1440, 900, false}));
}

}  // namespace
}  // namespace corvane
