#pragma once
// What a key folder stores, measured from listings alone, and whether every
// project backed up under an older key also has a backup under the current
// one, so that the old key's folder can go.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_maintenance/progress.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct KeyFolderMeasurement {
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t manifest_count = 0;
  bool operator==(const KeyFolderMeasurement&) const = default;
};

struct KeyMigrationStatus {
  std::uint64_t total = 0;
  std::uint64_t covered = 0;
  std::vector<std::string> missing;
  bool operator==(const KeyMigrationStatus&) const = default;
};

nlohmann::json to_json_value(const KeyFolderMeasurement& measurement);
nlohmann::json to_json_value(const KeyMigrationStatus& status);

inline const Error invalid_backup_id_error{codes::invalid_cloud_path, "invalid backup ID"};

// "k-" and 32 hex digits once lower-cased, else the error above.
ErrorOr<void> check_key_folder_id(std::string_view backup_id);

// Ends with one closing "verifying"/"done" record, carrying the error of a
// failed listing.
ErrorOr<KeyFolderMeasurement> measure_key_folder(const CloudLayout& layout, const ProgressSink& sink);

// A "current" object of this size can be a sealed manifest.
inline constexpr std::uint64_t min_manifest_object_size = 28;
inline constexpr std::uint64_t max_manifest_object_size = 268'435'456;

// Like the tree's key status, but a project counts only where one of its
// folders holds a "current" object of a manifest's possible size: a folder
// left empty by a failed first backup backs nothing up.
ErrorOr<std::map<std::string, std::string>> key_backup_status(const CloudLayout& layout);

KeyMigrationStatus key_migration_status(const std::map<std::string, std::string>& examined,
                                        const std::map<std::string, std::string>& current);

}  // namespace corvane::cloud_maintenance
