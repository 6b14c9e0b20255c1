#pragma once
// Version floors: `.version-floors.json` in the plugins folder keeps the
// highest version of each plugin ever installed, so that no older version
// can replace it, also after the plugin was uninstalled.

#include "core/error.hpp"
#include "plugin/manifest.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace corvane::plugin {

using VersionFloors = std::map<std::string, std::string>;  // name -> canonical version text

struct VersionFloorsRecord {
  using Record = VersionFloors;
  static constexpr std::string_view display_name = "plugin version floors";
  static VersionFloors defaults() { return {}; }
  static ErrorOr<VersionFloors> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const VersionFloors& floors);
};

inline constexpr std::string_view version_floors_file_name = ".version-floors.json";

std::filesystem::path version_floors_path(const std::filesystem::path& plugins_folder);

// The floors map; an unreadable file is logged and counts as empty.
VersionFloors read_version_floors(const std::filesystem::path& plugins_folder);

// Refuses a version that does not parse ("invalidPluginVersion::{}") or that
// lies below the higher of the recorded floor and the installed version
// ("pluginDowngrade::{name}|{new}|{floor}").
ErrorOr<void> check_version_floor(const std::filesystem::path& plugins_folder, const PluginToml& manifest);

// Raises the plugin's floor to the version; failures are only logged.
void record_version_floor(const std::filesystem::path& plugins_folder, const std::string& name,
                          const std::string& canonical_version);

}  // namespace corvane::plugin
