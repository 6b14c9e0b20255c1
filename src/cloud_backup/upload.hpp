#pragma once
// The upload of a prepared snapshot while the key folder's cloud lock is
// held in shared mode. Objects are written in a fixed order: the slot's
// previous "current" copied to a generation "g-<ms>", the chunk objects the
// target lacks (in parallel), the new "current" only once every chunk the
// new manifest references is on the target, then pruning of old generations
// and the folder metadata. Chunk objects are never deleted or replaced here:
// a copy of the wrong size is answered by a fresh one beside it.

#include "cloud_backup/early_uploads.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_backup/preparation.hpp"
#include "cloud_backup/upload_references.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cloud_backup {

inline const Error backup_cancelled_error{codes::backup_cancelled, "the cloud backup was cancelled before it finished"};
inline const Error cloud_lock_lost_error{codes::cloud_lock_lost, "the cloud lock was lost; the backup stopped before writing"};

struct CloudBackupSummary {
  std::uint64_t transferred_files = 0;
  std::uint64_t skipped_files = 0;
  bool operator==(const CloudBackupSummary&) const = default;
};

nlohmann::ordered_json to_json(const CloudBackupSummary& summary);

// The manual backup's window on the upload; the scheduled one has none.
struct UploadPublisher {
  ProgressReporter reporter;
  std::function<void(std::vector<CloudTransferItem>)> publish_items;
};

// Builds the snapshot again without the given chunk IDs taken as stored.
using Replan = std::function<ErrorOr<void>(const encrypted_backup::ChunkIdSet& missing)>;

struct LocalChunk {
  std::string id;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// What the target check reads before it judges: the snapshot's chunk files,
// what the new manifest references, and every listed copy of both.
struct TargetListing {
  std::vector<LocalChunk> chunks;
  ManifestReferences references;
  ChunkLocations locations;
};

// The target check's reading, made while the cloud lock settles (see
// take_cloud_lock) and taken by the body's first check once the lock is
// held. A run whose lock is refused never looks at it; one whose reading
// failed reports that failure as the body's, as if it had read it itself.
// Made before the lock was held, it may miss a deletion that ran meanwhile:
// what it found missing is sent at once, and everything it found stored is
// listed again under the lock, beside those sends, before the manifest goes.
class TargetLookahead {
 public:
  TargetLookahead(const BackupKey& key, std::uint64_t concurrency) : key_(key), concurrency_(concurrency) {}
  // Reads what the target holds for the work's snapshot, on the lock's layout.
  void read(const CloudLayout& layout, const CloudBackupWork& work);
  // The reading, once; none when none was made on this layout.
  std::optional<ErrorOr<TargetListing>> take(const CloudLayout& layout);

 private:
  const BackupKey& key_;
  std::uint64_t concurrency_;
  const CloudLayout* layout_ = nullptr;
  std::optional<ErrorOr<TargetListing>> listing_;
};

struct UploadRequest {
  const CloudLayout& layout;
  const CloudLockHold& hold;
  const DeviceIdentity& device;
  CloudBackupWork& work;
  const BackupKey& key;
  std::uint32_t generations = 0;
  std::uint64_t concurrency = 1;
  std::uint32_t limit_mbps = 0;
  Replan replan;
  // Handles of stored copies that verification found not to open: never
  // counted as the chunk, so a chunk with no other copy is stored afresh.
  std::set<std::string> broken_copies = {};
  TargetLookahead* lookahead = nullptr;
  // Chunks this run sent while its snapshot was sealed: found stored, they
  // count as sent by the run, not as skipped.
  const EarlySent* sent_early = nullptr;
};

ErrorOr<CloudBackupSummary> upload_cloud_backup_locked(const UploadRequest& request, const UploadPublisher& publisher);
ErrorOr<CloudBackupSummary> upload_cloud_backup_locked_scheduled(const UploadRequest& request);

}  // namespace corvane::cloud_backup
