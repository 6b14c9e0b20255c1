#pragma once
// The record of the application's settings.json: every key with its default,
// the strict reading rules and the fixed written form. No copy lives between
// operations; each one loads the file under its lock (see atomic_json.hpp).

#include "core/atomic_json.hpp"
#include "core/backup_key_file.hpp"
#include "core/error.hpp"
#include "core/project_identity.hpp"
#include "core/strict_json.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct WindowState {
  std::uint32_t width = 0;  // logical pixels
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

enum class CloseBehavior { Exit, MinimizeToTray };

struct CloudBackupSchedule {
  std::string project_path;
  std::string plugin_name;
  BackupKeyFile key_file;
  std::uint32_t interval_minutes = 0;
  std::uint64_t next_backup_at = 0;  // seconds since 1970-01-01 UTC
  bool operator==(const CloudBackupSchedule&) const = default;
};

// The schedule element of a project's own settings file.
struct CloudScheduleConfig {
  std::string plugin_name;
  std::uint32_t interval_minutes = 0;
  bool operator==(const CloudScheduleConfig&) const = default;
};

struct TrustedRemote {
  std::string project_path;
  std::string remote_url;
  bool operator==(const TrustedRemote&) const = default;
};

// A project-history deletion that has started and not finished.
struct DeletionRecord {
  std::string id;
  std::filesystem::path project;
  ProjectDirectoryIdentity identity;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> entries;  // managed, staged
  bool committed = false;
  bool operator==(const DeletionRecord&) const = default;
};

struct SettingsFile {
  std::vector<DeletionRecord> history_deletions;
  std::vector<std::string> open_project_paths;
  std::optional<std::string> last_active_project_path;
  bool tray_enabled = true;
  std::optional<CloseBehavior> close_behavior;
  bool show_close_dialog = true;
  std::uint32_t tray_history_count = 5;
  std::uint32_t tray_history_minutes = 30;
  std::vector<std::string> excluded_patterns;
  bool require_savepoint_note = true;
  bool auto_savepoint_on_backup = true;
  std::uint32_t auto_savepoint_interval_minutes = 30;
  std::optional<WindowState> window_state;
  std::vector<CloudBackupSchedule> cloud_backup_schedules;
  std::uint32_t cloud_backup_generations = 3;
  std::uint32_t cloud_transfer_concurrency = 4;
  std::uint32_t cloud_transfer_limit_mbps = 0;  // 0: no limit
  std::vector<std::string> applied_migrations;
  std::vector<TrustedRemote> trusted_remotes;
  std::optional<nlohmann::json> zarn_source;  // read, kept while loaded, never written
  bool operator==(const SettingsFile&) const = default;
};

// "<hidden>", "*.tmp", "Thumbs.db", in that order.
std::vector<std::string> default_excluded_patterns();

SettingsFile default_settings_file();

// The JSON reader's message (with line and column) when the text is refused.
ErrorOr<SettingsFile> read_settings_file(std::string_view text);

ErrorOr<CloudScheduleConfig> read_cloud_schedule_config(const json::Value& value);
nlohmann::ordered_json cloud_schedule_config_json(const CloudScheduleConfig& config);

struct SettingsRecord {
  using Record = SettingsFile;
  static constexpr std::string_view display_name = "settings";
  static SettingsFile defaults() { return default_settings_file(); }
  static ErrorOr<SettingsFile> parse(std::string_view bytes) { return read_settings_file(bytes); }
  static nlohmann::ordered_json encode(const SettingsFile& settings);
};

// For operations that only read: the file, else its backup, else the
// defaults (logged). Takes the file's lock itself.
SettingsFile load_app_settings(const std::filesystem::path& path);

// For changes, under the file's lock held by the caller.
ErrorOr<LoadedJson<SettingsFile>> load_settings_with_backup(const std::filesystem::path& path);

// Under the file's lock, with the current_valid of the caller's load.
ErrorOr<void> save_app_settings(const std::filesystem::path& path, const SettingsFile& settings, bool current_valid);

// Entries trimmed of Unicode white space; empty ones and later exact
// duplicates dropped; first-seen order kept.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& entries);

}  // namespace corvane
