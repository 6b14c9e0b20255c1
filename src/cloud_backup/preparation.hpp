#pragma once
// Everything a cloud backup does before its upload: it chooses the project's
// copy slot on the target, reads what the slot's latest backup left there
// for reuse, and builds the encrypted snapshot in a temporary work folder.
// The upload consumes the resulting work record under the cloud lock; the
// record's destructor takes the work folder off the live list and removes it.
//
// Lock order: the JSON file locks (project settings, stamp file) are taken
// alone, before cloud_encryption_lock; then cloud_encryption_lock, then the
// project's operation lock, then briefly the live work-folder list's mutex.
// The upload may take the first two again while it holds a cloud lock (a
// re-plan). A run's cloud lock may be taken on its lock thread while its own
// preparation holds them; that thread waits only for the preparation's end.

#include "backup_key/backup_crypto.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "core/backup_key_file.hpp"
#include "core/error.hpp"
#include "encrypted_backup/local_backup.hpp"
#include "encrypted_backup/snapshot_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
class ZarnClient;
}

namespace corvane::cloud_backup {

inline constexpr std::string_view current_object_name = "current";

// A temporary folder "corvane-cloud-<kind>-<pid>-<16 hex>" owned by one
// operation and removed (taken off the live list first) when it goes.
class CloudTempFolder {
 public:
  CloudTempFolder() = default;
  explicit CloudTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  CloudTempFolder(CloudTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CloudTempFolder& operator=(CloudTempFolder&& other) noexcept;
  CloudTempFolder(const CloudTempFolder&) = delete;
  ~CloudTempFolder() { reset(); }

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  void reset();
  // Off the live list at once, the folder itself left for the caller to
  // remove; this record then owns nothing.
  std::filesystem::path disown();

 private:
  std::filesystem::path path_;
};

// "failed to create temporary cloud backup directory: {}".
ErrorOr<CloudTempFolder> make_cloud_temp_dir(std::string_view kind);
// Takes the path off the live list, then removes it; errors are ignored.
void release_cloud_temp_dir(const std::filesystem::path& path);
// No later preparation takes sealed chunks from the folder.
void take_off_live_list(const std::filesystem::path& path);

// The upload work folders whose snapshots exist, which other preparations
// of this process may take sealed chunks from.
std::vector<std::filesystem::path> live_work_folders();
void push_live_work_folder(const std::filesystem::path& path);

// One snapshot build at a time in the process, whatever the target.
std::mutex& cloud_encryption_lock();

// "invalidBackupManifest::invalid cloud backup folder name" for an empty
// name, ".", "..", or one holding NUL, "/" or "\".
ErrorOr<void> validate_cloud_folder_name(std::string_view name);

struct CloudBackupPlan {
  CloudPath slot_folder;
  std::string object_name{current_object_name};
  std::uint32_t slot = 0;
  std::optional<Bytes> previous_current;
  std::optional<encrypted_backup::BackupIdentity> previous_owner;
  encrypted_backup::ChunkIdSet previous_chunk_ids;
  // Kind "previous": the sharded previous manifest's shard and chunk-list
  // objects in its "chunks" folder; removed with the plan.
  CloudTempFolder previous_objects;
};

struct CloudBackupWork {
  CloudBackupPlan plan;
  std::string backup_id;
  std::string project_path;      // as the caller gave it
  std::string registered_path;   // as the project was registered
  std::string project_folder_name;
  std::optional<encrypted_backup::RepositoryPair> repository;
  std::filesystem::path stamp_file;
  std::optional<encrypted_backup::StampCache> loaded_stamps;
  std::optional<std::string> manifest_fingerprint;  // of the slot's "current" as read while preparing
  encrypted_backup::SnapshotFolder snapshot;
  CloudTempFolder work_folder;  // kind "upload", on the live list
  // The folders the run looked up, for its locked phase to reuse.
  std::shared_ptr<CloudFolderCache> folders = std::make_shared<CloudFolderCache>();
  // Chunk ID to size: the snapshot's chunks that the target took, whose work
  // files went at once.
  std::map<std::string, std::uint64_t> stored_chunks;

  std::filesystem::path snapshot_folder() const { return work_folder.path() / ("Corvane-" + backup_id); }
};

// The slot's "current" object, none when the slot has none.
ErrorOr<std::optional<Bytes>> read_slot_current(const CloudLayout& layout, std::string_view device_id,
                                                std::string_view repository_id, std::uint32_t slot);

struct PlanInputs {
  const CloudLayout& layout;
  std::string device_id;
  const BackupKey& key;
  ZarnClient& client;
  std::string project_path;
  encrypted_backup::RepositoryPair repository;
  std::uint32_t requested_slot = 0;
};

// Chooses the slot ("backupConflict::{slot}" when the requested one belongs
// to another project, "invalidBackupDestination::no free cloud backup slot")
// and reads the previous backup for reuse.
ErrorOr<CloudBackupPlan> plan_cloud_backup(const PlanInputs& inputs);

struct PrepareRequest {
  ZarnClient& client;
  CloudStore& store;
  std::string plugin_name;
  std::string device_id;
  std::filesystem::path data_dir;
  std::string project_path;
  const BackupKeyFile& key_file;
  const BackupKey& key;
  std::optional<std::uint32_t> copy_index;
  std::function<void()> on_waiting;
  encrypted_backup::SnapshotProgress on_encrypt_progress;
  // Called once when the snapshot build starts, after the plan and the local
  // checks passed: a run may take its cloud lock from then on.
  std::function<void()> on_sealing = {};
  // The folder look-ups of the run, shared with its locked phase; a cache of
  // its own when none is given.
  std::shared_ptr<CloudFolderCache> folders = {};
  // Told of each chunk file the snapshot build adds, once it is complete.
  encrypted_backup::ChunkFileAdded on_chunk_added = {};
};

ErrorOr<CloudBackupWork> prepare_cloud_backup(const PrepareRequest& request);

// Builds the work record's snapshot again, in place, with the given chunk
// IDs no longer taken as stored on the target: the upload's answer to a
// referenced chunk that turned out missing there. Takes the encryption lock
// and the project's operation lock like the first build.
ErrorOr<void> rebuild_cloud_snapshot(CloudBackupWork& work, ZarnClient& client, const BackupKey& key,
                                     const encrypted_backup::ChunkIdSet& missing);

}  // namespace corvane::cloud_backup
