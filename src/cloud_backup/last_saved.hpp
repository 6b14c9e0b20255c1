#pragma once
// When the last successful cloud backup of a project to each backup target
// finished, kept in the project's own settings.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace corvane {
class ZarnClient;
}

namespace corvane::cloud_backup {

// Sets the plugin's time to now, under the project's operation lock; the
// project must be open.
ErrorOr<void> record_cloud_last_saved(ZarnClient& client, std::string_view project_path, std::string_view plugin_name);

// Plugin name -> milliseconds since 1970; empty for a folder without
// settings. The project need not be open.
std::map<std::string, std::uint64_t> load_cloud_last_saved(const std::filesystem::path& project);

}  // namespace corvane::cloud_backup
