#pragma once
// Objects of a key folder's chunk area that no manifest references take
// space for nothing. A scan counts them; a deletion, under the exclusive
// cloud lock, plans again and removes only what the user's last scan also
// found. An unreferenced object younger than an hour, or of unknown age, is
// never an orphan: an upload may still be about to reference it.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backup_key/backup_crypto.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

inline constexpr std::int64_t minimum_orphan_age_ms = 3'600'000;
inline constexpr std::size_t max_orphan_delete_workers = 6;
inline const Error orphan_scan_required_error{codes::orphan_scan_required, "scan for unused data again before cleaning up"};

struct OrphanObject {
  std::string handle;
  std::string id;
  auto operator<=>(const OrphanObject&) const = default;
};

struct OrphanSummary {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped_recent = 0;
  bool operator==(const OrphanSummary&) const = default;
};

struct OrphanPlan {
  std::vector<OrphanObject> orphans;  // by identifier, then handle
  std::vector<std::uint64_t> sizes;   // of each orphan, 0 when unknown
  OrphanSummary summary;
};

nlohmann::json serialize_orphan_summary(const OrphanSummary& summary);

// Plans with strict listings and re-reads every manifest (the cache is only
// updated). Candidates are the chunk index's unreferenced objects, every
// entry of an unreferenced name listed twice, and the same-named copies of
// a referenced chunk whose size no sealed chunk can have, when a copy of a
// plausible size stays. The age rule applies to all of them. A manifest
// that does not read fails the plan with "orphanScanIncomplete::…"; a failed
// plan ends with a closing "planning" record.
ErrorOr<OrphanPlan> scan_orphans(const CloudLayout& layout, const BackupKey& key, RefCache& cache, std::int64_t now_ms,
                                 const ProgressSink& sink, std::int64_t minimum_age_ms = minimum_orphan_age_ms);

// The last successful scan of each (backup target, key id): the objects it
// found. A deletion removes only objects that it also found.
class OrphanScanMemory {
 public:
  void remember(const std::string& target, const std::string& key_id, const OrphanPlan& plan);
  std::optional<std::set<OrphanObject>> recall(const std::string& target, const std::string& key_id) const;
  void forget(const std::string& target, const std::string& key_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::set<OrphanObject>> scans_;
};

// Under the exclusive lock: plan again (aged at the store's time of the lock
// object, `now_ms` only where the store gave none), keep only the confirmed objects,
// delete them on up to six workers (each asks the hold before it deletes),
// lower the key folder's `chunk_bytes` by what went.
ErrorOr<OrphanSummary> delete_orphans_locked(const CloudLayout& layout, const BackupKey& key, RefCache& cache,
                                             std::int64_t now_ms, const ProgressSink& sink,
                                             const std::set<OrphanObject>& confirmed, const CloudLockHold& hold);

}  // namespace corvane::cloud_maintenance
