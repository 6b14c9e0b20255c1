#pragma once
// The list of installed plugins as the rest of the system sees it. Nothing
// is kept in memory: every question reads the plugins folder again, so an
// install, a removal or a hand edit shows at the next call.

#include "core/error.hpp"
#include "plugin/manifest.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

struct PluginInfo {
  std::string name;
  std::string display_name;
  std::string version;
  std::vector<std::string> extension_points;
  PermissionsSection permissions;
  bool enabled = false;
  std::optional<std::string> error;
  PluginSettingsSection settings;

  bool usable() const { return enabled && !error; }
};

inline constexpr std::string_view disabled_marker_name = ".disabled";
inline constexpr std::string_view backup_target_point = "BackupTarget";

// The record of a readable manifest, without error and enabled.
PluginInfo info_from_manifest(const PluginToml& manifest);

nlohmann::ordered_json to_json(const PermissionsSection& permissions);
nlohmann::ordered_json to_json(const PluginSettingsSection& settings);
nlohmann::ordered_json to_json(const PluginInfo& info);

// One record per sub-folder (links followed), sorted by name bytes; never
// fails: an unreadable manifest becomes a record carrying its error.
std::vector<PluginInfo> scan_plugins(const std::filesystem::path& plugins_folder);

// Usable records listing the point (compared byte for byte), in order.
std::vector<std::reference_wrapper<const PluginInfo>> filter_plugins_by_point(const std::vector<PluginInfo>& plugins,
                                                                             std::string_view point);

bool plugin_supports_extension(const std::filesystem::path& plugins_folder, std::string_view name,
                               std::string_view extension);

void keep_backup_targets(std::vector<PluginInfo>& plugins);

std::optional<PluginInfo> find_plugin_by_name(const std::filesystem::path& plugins_folder, std::string_view name);

// Writes (empty) or removes the disabled marker. A failed removal is ignored;
// a failed write answers the system's description alone.
ErrorOr<void> set_plugin_enabled(const std::filesystem::path& plugins_folder, std::string_view name, bool enabled);

}  // namespace corvane::plugin
