#pragma once
// The road both cloud backups take, the manual and the scheduled one: the
// settings a run reads once, the requests its preparation and its locked
// upload are given, assembled in this one place, and the snapshot sealed
// while the cloud lock is taken. What the scheduled road lacks (progress, a
// copy slot asked for) is a field it leaves empty, so a setting added for one
// road reaches the other too.

#include "cloud_backup/early_uploads.hpp"
#include "cloud_backup/preparation.hpp"
#include "cloud_backup/upload.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/background_threads.hpp"
#include "core/backup_key_file.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "core/settings_accessors.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace corvane::cloud_backup {

struct BackupRoad {
  ZarnClient& client;
  CloudStore& store;
  CloudClock& clock;
  BackgroundThreads& threads;
  std::string plugin_name;
  const DeviceIdentity& device;
  std::filesystem::path data_dir;
  std::string project_path;
  const BackupKeyFile& key_file;
  const BackupKey& key;
  std::optional<std::uint32_t> copy_index;
  // The run counts as busy from its lock procedure on (which starts with the
  // snapshot build). A quit during the upload waits for the busy count, so
  // the caller keeps it until the outcome is in the history and, after a
  // failure or a cancel, the work folder is gone (a completed run's goes on
  // a thread quitting waits for).
  std::optional<CloudBackupBusyScope>& busy;
  // The manual road's window on the run; the scheduled one has none.
  std::function<void()> on_waiting = {};
  encrypted_backup::SnapshotProgress on_encrypt_progress = {};
  LockProgressSink report = {};
  const UploadPublisher* publisher = nullptr;
};

// What a run reads from the settings and the data folder before it starts.
struct RoadSettings {
  std::uint32_t generations = 0;
  TransferLimits limits{};
  std::set<std::string> broken_copies;
};

RoadSettings load_road_settings(const std::filesystem::path& settings_json, const BackupRoad& road);

// One run's state, shared by its preparation and its locked upload.
class RoadRun {
 public:
  RoadRun(const BackupRoad& road, RoadSettings settings);

  PrepareRequest prepare_request(const std::function<void()>& on_sealing);
  UploadRequest upload_request(const CloudLayout& layout, const CloudLockHold& hold, CloudBackupWork& work);
  // The upload's summary once the run completed; its work folder goes on the
  // road's threads.
  ErrorOr<CloudBackupSummary> run();

 private:
  const BackupRoad& road_;
  RoadSettings settings_;
  std::shared_ptr<CloudFolderCache> folders_ = std::make_shared<CloudFolderCache>();
  EarlyUploads early_;
  TargetLookahead lookahead_;
};

}  // namespace corvane::cloud_backup
