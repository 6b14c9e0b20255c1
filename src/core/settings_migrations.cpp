/*
 * Brings the stored exclusion patterns up to date, one change per recorded id. At start-up
 * run_settings_migrations calls migrate_settings_file, which keeps the file's lock from load to
 * save. In between, apply_settings_migrations passes the patterns through its table in order, a
 * later step working on the output of the one before. Patterns and recorded ids change in the same
 * record, so one save stores both.
 */
#include "core/settings_migrations.hpp"

#include "base/white_space.hpp"
#include "core/atomic_json.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <mutex>

namespace corvane {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::vector<std::string> migrate_hidden_token(const std::vector<std::string>& patterns) {
  std::vector<std::string> replaced = patterns;
  for (std::string& pattern : replaced)
    if (base::trim_white_space(pattern) == ".*") pattern = "<hidden>";
  return normalize_string_list(replaced);
}

std::vector<std::string> migrate_tmp_thumbs_default(const std::vector<std::string>& patterns) {
  std::vector<std::string> extended = patterns;
  // The comparison comes before trimming, so " *.tmp " does not count as present. "*.tmp" is then
  // appended, and normalising drops it again as the later duplicate: one entry is left, in the old
  // place.
  for (std::string_view pattern : {"*.tmp", "Thumbs.db"})
    if (!contains(extended, pattern)) extended.emplace_back(pattern);
  return normalize_string_list(extended);
}

void apply_settings_migrations(SettingsFile& settings) {
  using Migration = std::vector<std::string> (*)(const std::vector<std::string>&);
  const std::pair<std::string_view, Migration> migrations[] = {
      {hidden_token_migration, migrate_hidden_token},
      {tmp_thumbs_migration, migrate_tmp_thumbs_default},
  };
  for (const auto& [id, migrate] : migrations) {
    if (contains(settings.applied_migrations, id)) continue;
    settings.excluded_patterns = migrate(settings.excluded_patterns);
    settings.applied_migrations.emplace_back(id);
  }
}

ErrorOr<void> migrate_settings_file(const std::filesystem::path& settings_json) {
  // Declared before the guard, so it is destroyed after the guard has unlocked.
  auto lock = json_file_lock(settings_json);
  std::lock_guard guard(*lock);
  auto loaded = TRY(load_settings_with_backup(settings_json));
  apply_settings_migrations(loaded.record);
  return save_app_settings(settings_json, loaded.record, loaded.current_valid);
}

void run_settings_migrations(const std::filesystem::path& settings_json) {
  // The lock is released inside, before the warning is written.
  if (auto done = migrate_settings_file(settings_json); !done)
    log::warn("corvane", "failed to apply settings migrations: {}", done.error());
}

}  // namespace corvane
