#pragma once
// How much one key folder occupies on a backup target and what each backup
// (one project folder with its current manifest and generations) costs:
// bytes it references, bytes no other backup shares, bytes only its
// generations hold, and referenced objects missing from the storage.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup_key/backup_crypto.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct BackupUsage {
  std::string folder;
  std::string device_name;
  std::uint32_t copy = 0;
  std::uint64_t generations = 0;
  std::uint64_t referenced_bytes = 0;
  std::uint64_t exclusive_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t missing_chunks = 0;
  bool incomplete = false;
  bool operator==(const BackupUsage&) const = default;
};

struct CloudUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t chunk_bytes = 0;
  std::optional<std::uint64_t> unreferenced_bytes;  // none when a backup is incomplete
  std::optional<std::uint64_t> unreferenced_count;
  std::vector<BackupUsage> backups;
};

nlohmann::json serialize_backup_usage(const BackupUsage& usage);
nlohmann::json to_json_value(const CloudUsage& usage);

// Measures the layout's key folder, recording `logical_bytes` on every
// complete backup's project folder and `chunk_bytes` on the key folder.
// Saving the cache is the caller's business.
ErrorOr<CloudUsage> compute_cloud_usage(const CloudLayout& layout, const BackupKey& key, const ProgressSink& sink,
                                        RefCache& cache);

}  // namespace corvane::cloud_maintenance
