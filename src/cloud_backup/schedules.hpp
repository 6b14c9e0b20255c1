#pragma once
// Scheduled cloud backups of a project to a backup target: registering,
// listing and clearing them. The application's settings hold the schedules
// this device runs; the project's own settings remember what was chosen, so
// the page can show a cleared schedule as disabled.

#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
class App;
class Keychain;
class Settings;
class ZarnClient;

// A cloud backup schedule set for an open project, under its operation lock:
// the project's own configuration first, then the application's schedule
// with its interval clamped to 60..1440. A failure of the second step keeps
// the first.
ErrorOr<void> store_cloud_schedule(ZarnClient& client, std::string_view project_path, CloudBackupSchedule schedule,
                                   std::string_view plugin_name, std::uint32_t interval_minutes,
                                   const Settings& settings);
}  // namespace corvane

namespace corvane::plugin {
class PluginHost;
}

namespace corvane::cloud_backup {

struct CloudScheduleView {
  bool enabled = false;
  std::string plugin_name;
  std::uint32_t interval_minutes = 0;
  std::optional<std::uint64_t> next_backup_at;  // none for a disabled view
  bool operator==(const CloudScheduleView&) const = default;
};

nlohmann::ordered_json to_json(const CloudScheduleView& view);

inline constexpr std::uint32_t min_schedule_minutes = 60;
inline constexpr std::uint32_t max_schedule_minutes = 1440;

std::uint32_t clamp_schedule_interval(std::uint32_t minutes);

// Whole seconds since 1970; 0 while the clock reads earlier.
std::uint64_t unix_now_secs();

struct ScheduleRequest {
  std::string project_path;
  std::string plugin_name;
  std::string passphrase;  // empty: the key comes from the keychain cache
  std::uint32_t interval_minutes = 0;
  std::optional<std::string> recording_locale;
};

// The named target exists as a usable backup target and is connected.
ErrorOr<void> require_schedulable_target(plugin::PluginHost& plugins, std::string_view plugin_name);

// Checks the target, then stores the schedule with the active key file; the
// first run comes one interval after now.
ErrorOr<CloudScheduleView> register_cloud_backup_schedule(const ScheduleRequest& request, App& app, ZarnClient& client,
                                                          plugin::PluginHost& plugins, Keychain& keychain,
                                                          const Settings& settings);

// The steps after the target check: unlock the key, make the project's first
// save point when it has none, cache the key, store the schedule.
ErrorOr<CloudScheduleView> store_checked_schedule(const ScheduleRequest& request, App& app, ZarnClient& client,
                                                  Keychain& keychain, const Settings& settings);

// The device's schedules of the project in stored order, then the project's
// remembered ones that have none, as disabled views. The project need not be
// open.
std::vector<CloudScheduleView> list_cloud_backup_schedules(const std::filesystem::path& settings_json,
                                                           std::string_view project_path);

// Removes the project's remembered schedule of the plugin, then the device's.
ErrorOr<void> clear_cloud_backup_schedule(ZarnClient& client, const std::filesystem::path& settings_json,
                                          std::string_view project_path, std::string_view plugin_name);

}  // namespace corvane::cloud_backup
