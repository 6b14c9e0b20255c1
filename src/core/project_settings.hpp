#pragma once
// The settings a project folder carries itself, in `.corvane/settings.json`:
// automatic save points, its own exclusion patterns, save-point marks, and
// the values that cloud backups keep per project.

#include "core/atomic_json.hpp"
#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct SavepointMark {
  std::optional<std::string> kind;  // "final", "delivered", "favorite", or none for a note
  std::string note;
  bool operator==(const SavepointMark&) const = default;
};

struct ProjectSettingsFile {
  std::optional<bool> auto_savepoint;
  std::optional<std::uint32_t> cloud_backup_copy;
  std::vector<std::string> excluded_patterns;
  std::vector<CloudScheduleConfig> cloud_backup_schedules;
  std::map<std::string, std::uint64_t> cloud_last_saved;
  std::map<std::string, SavepointMark> savepoint_marks;
  bool operator==(const ProjectSettingsFile&) const = default;
};

struct ProjectSettingsRecord {
  using Record = ProjectSettingsFile;
  static constexpr std::string_view display_name = "project settings";
  static ProjectSettingsFile defaults() { return {}; }
  static ErrorOr<ProjectSettingsFile> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const ProjectSettingsFile& record);
};

// `<project>/.corvane/settings.json`.
std::filesystem::path project_settings_path(const std::filesystem::path& project);

ErrorOr<std::optional<ProjectSettingsFile>> parse_project_settings_file(const std::filesystem::path& file);
ErrorOr<LoadedJson<ProjectSettingsFile>> load_project_settings_with_backup(const std::filesystem::path& file);
ProjectSettingsFile load_project_settings(const std::filesystem::path& file);

// One load-modify-save of a project's settings file under its lock.
template <typename Change>
ErrorOr<void> modify_project_settings(const std::filesystem::path& file, Change&& change) {
  return modify_json_file<ProjectSettingsRecord>(file, std::forward<Change>(change));
}

std::vector<std::string> project_excluded_patterns(const std::filesystem::path& file);

// The global patterns of the application's settings, then the project's.
std::vector<std::string> effective_excluded_patterns(const std::filesystem::path& app_settings_path,
                                                     const std::filesystem::path& project);

// Removes every entry of that plugin, keeping the order of the others.
void remove_list_entry(std::vector<CloudScheduleConfig>& list, std::string_view plugin_name);

}  // namespace corvane
