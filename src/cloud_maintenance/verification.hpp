#pragma once
// Checking every backup of the current key on one backup target: each
// manifest is read afresh and every object it needs must be in the chunk
// area with a size a sealed chunk can have; the deep check also downloads
// each referenced object once and opens it under the key.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup_key/backup_crypto.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct ManifestCheck {
  std::string manifest_id;
  std::string folder;
  std::string device_name;
  std::optional<std::uint64_t> generation;
  std::string status;  // "ok", "broken", "unverified"
  std::uint64_t total_chunks = 0;
  std::uint64_t missing = 0;
  std::uint64_t bad_size = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t unreadable = 0;
  std::optional<std::string> detail;
  bool operator==(const ManifestCheck&) const = default;
};

struct VerifyReport {
  bool deep = false;
  std::vector<ManifestCheck> manifests;
  std::uint64_t chunks_checked = 0;
  // Handles of the stored copies that downloaded and did not open (deep
  // only), for the next backup to store fresh ones; not part of the answer.
  std::set<std::string> broken_copies;
};

nlohmann::json serialize_manifest_check(const ManifestCheck& check);
nlohmann::json to_json_value(const VerifyReport& report);

// Whether a manifest's read error shows the stored backup itself to be
// wrong (else it could only not be checked).
bool is_broken_backup_error(const Error& error);

// The verification itself, run under the shared cloud lock. It never serves
// a manifest from the cache.
ErrorOr<VerifyReport> verify_backups_locked(const CloudLayout& layout, const BackupKey& key, const ProgressSink& sink,
                                            RefCache& cache, bool deep);

}  // namespace corvane::cloud_maintenance
