/*
 * Narrow reads and changes of single settings. Each load parses the whole settings file and hands
 * back one part of it, while each store passes a small lambda to change_app_settings and returns
 * its error to the caller. Saving the window state differs: it first asks the shell's callbacks
 * for the window and then stores the result, and its failure ends in the log.
 */
#include "core/settings_accessors.hpp"

#include "core/app.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

std::vector<DeletionRecord> load_history_deletions(const std::filesystem::path& settings_json) {
  return load_app_settings(settings_json).history_deletions;
}

// Erases every record with this id; an id that is not found is no error.
ErrorOr<void> remove_history_deletion(const std::filesystem::path& settings_json, std::string_view id) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) {
    std::erase_if(settings.history_deletions, [&](const DeletionRecord& record) { return record.id == id; });
  });
}

ErrorOr<void> store_close_behavior(const std::filesystem::path& settings_json, std::optional<CloseBehavior> behavior) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) { settings.close_behavior = behavior; });
}

ErrorOr<void> store_show_close_dialog(const std::filesystem::path& settings_json, bool show) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) { settings.show_close_dialog = show; });
}

std::vector<std::string> load_excluded_patterns(const std::filesystem::path& settings_json) {
  return load_app_settings(settings_json).excluded_patterns;
}

TransferLimits normalize_transfer_limits(std::uint32_t concurrency, std::uint32_t limit_mbps) {
  // A concurrency of 0 becomes 1 and 20 becomes 8; a limit of 20000 becomes 10000, while 0 passes
  // through unchanged.
  return {std::clamp<std::uint32_t>(concurrency, 1, 8), std::min<std::uint32_t>(limit_mbps, 10000)};
}

TransferLimits load_cloud_transfer_limits(const std::filesystem::path& settings_json) {
  auto settings = load_app_settings(settings_json);
  return normalize_transfer_limits(settings.cloud_transfer_concurrency, settings.cloud_transfer_limit_mbps);
}

std::vector<CloudBackupSchedule> load_cloud_backup_schedules(const std::filesystem::path& settings_json) {
  return load_app_settings(settings_json).cloud_backup_schedules;
}

ErrorOr<void> store_schedule_next_backup_at(const std::filesystem::path& settings_json, std::string_view project_path,
                                            std::string_view plugin_name, std::uint64_t next_backup_at) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) {
    // Only existing schedules are updated, none is added. Both texts must match exactly, so
    // another spelling of the same folder finds nothing, and that is not reported.
    for (auto& schedule : settings.cloud_backup_schedules)
      if (schedule.project_path == project_path && schedule.plugin_name == plugin_name)
        schedule.next_backup_at = next_backup_at;
  });
}

std::uint32_t load_cloud_backup_generations(const std::filesystem::path& settings_json) {
  return load_app_settings(settings_json).cloud_backup_generations;
}

std::uint32_t normalize_interval_minutes(std::uint32_t minutes) {
  std::uint32_t v = std::clamp<std::uint32_t>(minutes, 10, 60);
  // Rounds to the nearest multiple of 5: 12 gives 14 - 4 = 10, and 13 gives 15 - 0 = 15. Clamping
  // first keeps the result in range, since 60 gives 62 - 2 = 60.
  return (v + 2) - ((v + 2) % 5);
}

std::optional<WindowState> probe_window_state(const WindowProbe& window) {
  if (!window.inner_size || !window.scale_factor || !window.is_maximized) return std::nullopt;
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  auto maximized = window.is_maximized();
  // The finite check also catches NaN, which the comparison with 0 would let through.
  if (!size || !scale || !maximized || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
  auto logical = [&](std::uint32_t physical) {
    double value = std::round(static_cast<double>(physical) / *scale);
    // At scale 1.5, 1920 becomes 1280. The clamp must come before the cast, because converting a
    // double outside the range of uint32 is undefined.
    return static_cast<std::uint32_t>(std::clamp(value, 1.0, static_cast<double>(UINT32_MAX)));
  };
  return WindowState{logical(size->width), logical(size->height), *maximized};
}

void save_main_window_state(const std::filesystem::path& settings_json, const WindowLookup& windows) {
  if (!windows.find) return;
  auto main = windows.find("main");
  if (!main) return;
  auto state = probe_window_state(*main);
  // A failed probe leaves the previously stored state in place.
  if (!state) return;
  auto changed = change_app_settings(settings_json, [&](SettingsFile& settings) { settings.window_state = *state; });
  if (!changed) log::warn("corvane", "failed to save window state: {}", changed.error());
}

void save_main_window_state(App& app) {
  auto settings = app.state<Settings>();
  auto windows = app.state<WindowLookup>();
  if (!settings || !windows) return;
  save_main_window_state(settings->path(), *windows);
}

}  // namespace corvane
