/*
 * Keeps a project's backup schedules in two places, the project's own settings and the
 * application's, and merges them for display. Registration runs as a chain in which each step
 * returns early on failure, so no schedule is written until the target, the key and the save point
 * are in order. Storing and clearing both take the project lock and change the project's settings
 * before the application's. Listing takes no project lock and treats the application's entries as
 * the enabled ones.
 */
#include "cloud_backup/schedules.hpp"

#include "backup_key/backup_key_store.hpp"
#include "core/app.hpp"
#include "core/keychain.hpp"
#include "core/project_settings.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {

ErrorOr<void> store_cloud_schedule(ZarnClient& client, std::string_view project_path, CloudBackupSchedule schedule,
                                   std::string_view plugin_name, std::uint32_t interval_minutes,
                                   const Settings& settings) {
  auto project = TRY(lookup_open_project(client, project_path));
  // Held until the function returns, so both settings changes happen under the one project lock.
  auto lock = TRY(lock_project(project.handle));
  TRY(modify_project_settings(project_settings_path(project.path), [&](ProjectSettingsFile& file) {
    // Removing the plugin's entry before appending makes this a replacement: setting a schedule
    // again does not pile up entries for the same plugin.
    remove_list_entry(file.cloud_backup_schedules, plugin_name);
    file.cloud_backup_schedules.push_back({std::string(plugin_name), interval_minutes});
  }));
  // Clamps the application's copy only: 30 becomes 60 and 2000 becomes 1440, while the project's
  // entry above keeps interval_minutes as passed and next_backup_at is not recomputed. Callers
  // therefore pass values already clamped, as store_checked_schedule does.
  schedule.interval_minutes = std::clamp<std::uint32_t>(schedule.interval_minutes, 60, 1440);
  return change_app_settings(settings.path(), [&](SettingsFile& file) {
    // Project path and plugin name together identify a schedule, so both must match; the same
    // plugin's schedules for other projects stay.
    std::erase_if(file.cloud_backup_schedules, [&](const CloudBackupSchedule& entry) {
      return entry.project_path == schedule.project_path && entry.plugin_name == schedule.plugin_name;
    });
    file.cloud_backup_schedules.push_back(schedule);
  });
}

}  // namespace corvane

namespace corvane::cloud_backup {

nlohmann::ordered_json to_json(const CloudScheduleView& view) {
  nlohmann::ordered_json out;
  out["enabled"] = view.enabled;
  out["plugin_name"] = view.plugin_name;
  out["interval_minutes"] = view.interval_minutes;
  // The key is written even when there is no time, as null. The explicit conversion gives both
  // branches of the conditional a common type.
  out["next_backup_at"] = view.next_backup_at ? nlohmann::ordered_json(*view.next_backup_at) : nullptr;
  return out;
}

std::uint32_t clamp_schedule_interval(std::uint32_t minutes) {
  return std::clamp(minutes, min_schedule_minutes, max_schedule_minutes);
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time far in the future.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ErrorOr<void> require_schedulable_target(plugin::PluginHost& plugins, std::string_view plugin_name) {
  // The lookup comes first because the authorization check needs the permissions found with the
  // plugin.
  auto info = plugin::find_plugin_by_name(plugins.plugins_folder, plugin_name);
  if (!info) return fail(codes::plugin_not_found, "backup target plugin not found");
  // A check that itself fails passes its own error on; only a clean "no" becomes not_authorized.
  // is_retryable_error treats that code and plugin_not_found as final.
  bool authorized = TRY(plugin::plugin_is_authorized(plugins, plugin_name, info->permissions));
  if (!authorized) return fail(codes::not_authorized, "connect the cloud storage before enabling scheduled backups");
  return {};
}

ErrorOr<CloudScheduleView> register_cloud_backup_schedule(const ScheduleRequest& request, App& app, ZarnClient& client,
                                                          plugin::PluginHost& plugins, Keychain& keychain,
                                                          const Settings& settings) {
  // Runs before any step with a lasting effect, so a refused target leaves no save point, cached
  // key or schedule behind.
  TRY(require_schedulable_target(plugins, request.plugin_name));
  return store_checked_schedule(request, app, client, keychain, settings);
}

ErrorOr<CloudScheduleView> store_checked_schedule(const ScheduleRequest& request, App& app, ZarnClient& client,
                                                  Keychain& keychain, const Settings& settings) {
  // Unlocking precedes the save point, so a key that cannot be unlocked ends the call with the
  // project untouched.
  UnlockedBackupKey unlocked = TRY(read_backup_key_file(keychain, app.paths().data_dir, request.passphrase));
  HistoryPosition position = TRY(read_position(client, request.project_path));
  if (position.latest.empty()) {
    // Waits for a save point already being made rather than failing on it.
    auto made = TRY(create_backup_savepoint(client, request.project_path, request.recording_locale));
    // The event goes out only when the call reports that it made a save point. That save point
    // stays even if a later step fails.
    if (made) app.emit("corvane://changed", nlohmann::json(request.project_path));
  }
  // Cached before the schedule is stored: if caching fails, no schedule is left behind that would
  // lack its key.
  TRY(cache_backup_key(keychain, unlocked.file.backup_id, unlocked.key));
  std::uint32_t interval = clamp_schedule_interval(request.interval_minutes);
  // Uses the clamped interval, so a request for 30 minutes is first due 60 * 60 = 3600 seconds
  // from now. The same value goes into both settings and the returned view, which keeps them in
  // agreement.
  std::uint64_t next_backup_at = unix_now_secs() + std::uint64_t{interval} * 60;
  CloudBackupSchedule schedule{request.project_path, request.plugin_name, unlocked.file, interval, next_backup_at};
  TRY(store_cloud_schedule(client, request.project_path, std::move(schedule), request.plugin_name, interval, settings));
  return CloudScheduleView{true, request.plugin_name, interval, next_backup_at};
}

std::vector<CloudScheduleView> list_cloud_backup_schedules(const std::filesystem::path& settings_json,
                                                           std::string_view project_path) {
  std::vector<CloudScheduleView> views;
  for (const CloudBackupSchedule& schedule : load_cloud_backup_schedules(settings_json))
    if (schedule.project_path == project_path)
      views.push_back({true, schedule.plugin_name, schedule.interval_minutes, schedule.next_backup_at});
  ProjectSettingsFile project = load_project_settings(project_settings_path(std::filesystem::path(project_path)));
  for (const CloudScheduleConfig& config : project.cloud_backup_schedules) {
    // The check runs against the growing list, so a plugin the project names twice appears once.
    // With A scheduled in the application and A and B remembered by the project, the result is A
    // enabled, then B disabled.
    bool listed = std::any_of(views.begin(), views.end(),
                              [&](const CloudScheduleView& view) { return view.plugin_name == config.plugin_name; });
    if (!listed) views.push_back({false, config.plugin_name, config.interval_minutes, std::nullopt});
  }
  return views;
}

ErrorOr<void> clear_cloud_backup_schedule(ZarnClient& client, const std::filesystem::path& settings_json,
                                          std::string_view project_path, std::string_view plugin_name) {
  ProjectRef project = TRY(lookup_open_project(client, project_path));
  ProjectLock lock = TRY(lock_project(project.handle));
  // If the application's change below fails, this removal stays: the project has forgotten the
  // schedule, yet listing still shows it as enabled from the application's entry.
  TRY(modify_project_settings(project_settings_path(project.path),
                              [&](ProjectSettingsFile& file) { remove_list_entry(file.cloud_backup_schedules, plugin_name); }));
  return change_app_settings(settings_json, [&](SettingsFile& file) {
    std::erase_if(file.cloud_backup_schedules, [&](const CloudBackupSchedule& schedule) {
      return schedule.project_path == project_path && schedule.plugin_name == plugin_name;
    });
  });
}

}  // namespace corvane::cloud_backup
