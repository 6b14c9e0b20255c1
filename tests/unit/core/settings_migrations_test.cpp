/*
 * Checks the one-time changes made to stored settings at program start, on three levels.
 * apply_settings_migrations edits a record in memory and notes the id of what ran in
 * applied_migrations, so it does not run again. migrate_settings_file loads the file or its
 * backup, applies that step and saves; run_settings_migrations does the same for program start but
 * logs a failure instead of returning it. The tests seed the file with raw text and then compare
 * the settings file, its .bak and files set aside.
 */
#include "core/settings_migrations.hpp"

#include "core/settings.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace corvane {
namespace {

namespace fs = std::filesystem;

using Patterns = std::vector<std::string>;

class SettingsMigrationsTest : public ::testing::Test {
 protected:
  // Clears the folder but does not create it, so the first-start test also shows that saving makes
  // the missing application folder.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("corvane-migrations-{}-{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    path_ = Settings::in_app_data(root_ / "app.corvane.desktop").path();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the folder first, since SetUp leaves it missing and the stream would fail without a
  // word.
  void write(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(SettingsMigrationsTest, FirstStartWritesEveryKeyAndBothIds) {
  run_settings_migrations(path_);
  auto stored = nlohmann::ordered_json::parse(read(path_));
  std::vector<std::string> keys;
  // Collected in file order, which ordered_json preserves, so the comparison checks the order of
  // the keys as well.
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "history_deletions", "open_project_paths", "last_active_project_path", "tray_enabled",
                      "close_behavior", "show_close_dialog", "tray_history_count", "tray_history_minutes",
                      "excluded_patterns", "require_savepoint_note", "auto_savepoint_on_backup",
                      "auto_savepoint_interval_minutes", "window_state", "cloud_backup_schedules",
                      "cloud_backup_generations", "cloud_transfer_concurrency", "cloud_transfer_limit_mbps",
                      "applied_migrations", "trusted_remotes"}));
  EXPECT_EQ(stored["applied_migrations"], nlohmann::ordered_json({"hidden_token_v1", "tmp_thumbs_default_v1"}));
  EXPECT_EQ(stored["excluded_patterns"], nlohmann::ordered_json({"<hidden>", "*.tmp", "Thumbs.db"}));
  // There was no earlier file, so there is nothing to keep as a backup.
  EXPECT_FALSE(fs::exists(path_.string() + ".bak"));
}

TEST_F(SettingsMigrationsTest, MigrationsOnPatternLists) {
  struct Case {
    Patterns patterns;
    Patterns applied;
    Patterns expected_patterns;
    Patterns expected_applied;
  };
  // In the first row " .* " is trimmed to ".*" and becomes "<hidden>", the second "*.psd" is
  // dropped as a duplicate, and the two missing defaults are appended. Case counts: "*.TMP" does
  // not stand in for "*.tmp", so both end up in the list. In the fourth row both entries turn into
  // "<hidden>" and collapse into one. ".* x" and ".**" are not exactly ".*" and stay. In the last
  // row the trimmed "*.tmp" is already present, so just "Thumbs.db" is added.
  const Case cases[] = {
      {{" .* ", "*.psd", "*.psd"}, {}, {"<hidden>", "*.psd", "*.tmp", "Thumbs.db"},
       {"hidden_token_v1", "tmp_thumbs_default_v1"}},
      {{"*.TMP", "thumbs.db"}, {}, {"*.TMP", "thumbs.db", "*.tmp", "Thumbs.db"},
       {"hidden_token_v1", "tmp_thumbs_default_v1"}},
      // Removed by the user after the migration ran: not brought back.
      {{"Thumbs.db"}, {"hidden_token_v1", "tmp_thumbs_default_v1"}, {"Thumbs.db"},
       {"hidden_token_v1", "tmp_thumbs_default_v1"}},
      // Only the hidden-file token is still missing; it runs and is recorded after the other.
      {{".*", "\xE3\x80\x80.*"}, {"tmp_thumbs_default_v1"}, {"<hidden>"}, {"tmp_thumbs_default_v1", "hidden_token_v1"}},
      {{".* x", ".**"}, {"tmp_thumbs_default_v1"}, {".* x", ".**"}, {"tmp_thumbs_default_v1", "hidden_token_v1"}},
      {{" *.tmp"}, {"hidden_token_v1"}, {"*.tmp", "Thumbs.db"}, {"hidden_token_v1", "tmp_thumbs_default_v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.patterns, "|")));
    SettingsFile settings = default_settings_file();
    settings.excluded_patterns = c.patterns;
    // Ids listed here count as done, which is how a row makes a single migration run.
    settings.applied_migrations = c.applied;
    apply_settings_migrations(settings);
    EXPECT_EQ(settings.excluded_patterns, c.expected_patterns);
    EXPECT_EQ(settings.applied_migrations, c.expected_applied);
  }
}

// The save happens even when no migration is left to run. The backup therefore moves on with each
// start: after the first it holds the original text, after the second the migrated one.
TEST_F(SettingsMigrationsTest, EveryStartSavesAndKeepsThePreviousFileAsBackup) {
  write(R"({"excluded_patterns": [".*"], "tray_enabled": false, "newer_key": 1})");
  std::string original = read(path_);
  ASSERT_TRUE(migrate_settings_file(path_));
  auto first = load_app_settings(path_);
  EXPECT_EQ(first.excluded_patterns, (Patterns{"<hidden>", "*.tmp", "Thumbs.db"}));
  EXPECT_FALSE(first.tray_enabled);
  EXPECT_EQ(read(path_.string() + ".bak"), original);

  std::string migrated = read(path_);
  ASSERT_TRUE(migrate_settings_file(path_));
  // The second run changes nothing in the content, so migrating is repeatable.
  EXPECT_EQ(read(path_), migrated);
  EXPECT_EQ(read(path_.string() + ".bak"), migrated);
}

// With neither a readable file nor a backup, saving defaults would replace settings that might
// still be repaired by hand, so the migration gives up and leaves the bytes as they are.
TEST_F(SettingsMigrationsTest, UnreadableFileWithoutBackupIsLeftAlone) {
  write("{ not json");
  auto result = migrate_settings_file(path_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with(fmt::format("failed to parse {}: ", path_.string()))) << result.error();
  run_settings_migrations(path_);  // logs and goes on
  EXPECT_EQ(read(path_), "{ not json");
  // One entry in the folder means that no backup, no set-aside copy and no temporary file was left
  // behind.
  std::vector<fs::path> left(fs::directory_iterator(path_.parent_path()), fs::directory_iterator{});
  EXPECT_EQ(left.size(), 1u);
  // The plain loader hides the error and returns defaults, in which the tray is enabled, so the
  // program can still start.
  EXPECT_TRUE(load_app_settings(path_).tray_enabled);
}

TEST_F(SettingsMigrationsTest, UnreadableFileBesideBackupIsSetAsideAndBackupMigrated) {
  write("{ not json");
  // The backup already lists hidden_token_v1, so just the second migration runs on it and adds its
  // two patterns after "*.psd".
  std::ofstream(path_.string() + ".bak") << R"({"excluded_patterns": ["*.psd"], "applied_migrations": ["hidden_token_v1"]})";
  ASSERT_TRUE(migrate_settings_file(path_));
  auto settings = load_app_settings(path_);
  EXPECT_EQ(settings.excluded_patterns, (Patterns{"*.psd", "*.tmp", "Thumbs.db"}));
  EXPECT_EQ(settings.applied_migrations, (Patterns{"hidden_token_v1", "tmp_thumbs_default_v1"}));
  int corrupt = 0;
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) ++corrupt;
  // The unreadable file was moved to a new name and not deleted, once for the one save.
  EXPECT_EQ(corrupt, 1);
}

}  // namespace
}  // namespace corvane
