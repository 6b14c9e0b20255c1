#pragma once
// One settings key read or changed under the lock of the application's
// settings.json, for the parts that need just that key.

#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class App;

// A load-modify-save of settings.json; a failed load writes nothing.
template <typename Change>
ErrorOr<void> change_app_settings(const std::filesystem::path& settings_json, Change&& change) {
  return modify_json_file<SettingsRecord>(settings_json, std::forward<Change>(change));
}

std::vector<DeletionRecord> load_history_deletions(const std::filesystem::path& settings_json);
ErrorOr<void> remove_history_deletion(const std::filesystem::path& settings_json, std::string_view id);
ErrorOr<void> store_close_behavior(const std::filesystem::path& settings_json, std::optional<CloseBehavior> behavior);
ErrorOr<void> store_show_close_dialog(const std::filesystem::path& settings_json, bool show);
std::vector<std::string> load_excluded_patterns(const std::filesystem::path& settings_json);

struct TransferLimits {
  std::uint32_t concurrency;
  std::uint32_t limit_mbps;
};

// Concurrency 1..8, limit at most 10000 (0: no limit).
TransferLimits normalize_transfer_limits(std::uint32_t concurrency, std::uint32_t limit_mbps);
TransferLimits load_cloud_transfer_limits(const std::filesystem::path& settings_json);

std::vector<CloudBackupSchedule> load_cloud_backup_schedules(const std::filesystem::path& settings_json);
ErrorOr<void> store_schedule_next_backup_at(const std::filesystem::path& settings_json, std::string_view project_path,
                                            std::string_view plugin_name, std::uint64_t next_backup_at);
std::uint32_t load_cloud_backup_generations(const std::filesystem::path& settings_json);

// 10..60, rounded to a multiple of 5.
std::uint32_t normalize_interval_minutes(std::uint32_t minutes);

// What the shell can tell of one of its windows; each query fails while the
// window is going away.
struct WindowProbe {
  struct PhysicalSize {
    std::uint32_t width;
    std::uint32_t height;
  };
  std::function<ErrorOr<PhysicalSize>()> inner_size;
  std::function<ErrorOr<double>()> scale_factor;
  std::function<ErrorOr<bool>()> is_maximized;
};

// Managed by the shell: the window of a label, or none.
struct WindowLookup {
  std::function<std::optional<WindowProbe>(std::string_view label)> find;
};

// Logical size (at least 1, rounded half away from zero) and maximized state;
// none when a query fails or the scale factor is not positive.
std::optional<WindowState> probe_window_state(const WindowProbe& window);

// Stores the state of the window labelled "main" in `window_state`; a
// failed change is only logged. Without a main window nothing is written.
void save_main_window_state(const std::filesystem::path& settings_json, const WindowLookup& windows);
void save_main_window_state(App& app);

}  // namespace corvane
