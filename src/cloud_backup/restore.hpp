#pragma once
// Restoring one cloud backup into a new folder: under the shared cloud lock,
// the backup's manifest, shards and chunk lists are downloaded into a
// temporary snapshot folder ("manifest.enc", "chunks/{id}.bin"), and the
// local snapshot restore then rebuilds the new folder from it, downloading
// each chunk as it writes it; the folder is then opened as a project. Progress goes to the progress window
// with the direction "download". A failed restore leaves the destination as
// it was: no folder it made, and an empty folder it was given still empty.

#include "backup_key/backup_key_store.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/app.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "plugin/host.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/open_projects.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cloud_backup {

// The restore folder's name: the project's decoded name, else
// "プロジェクト " and the first eight characters of the project id;
// "invalidBackupManifest::invalid cloud backup folder name" for a name that
// cannot be one folder.
ErrorOr<std::string> find_cloud_backup(CloudStore& store, const BackupKey& key, std::string_view reference,
                                       CloudClock& clock = system_cloud_clock());

// The destination parent resolved (links followed) and joined with the name.
ErrorOr<std::filesystem::path> check_restore_destination(const std::filesystem::path& parent, std::string_view name);

// True when this call made the folder, false for an empty folder already there.
ErrorOr<bool> create_restore_folder(const std::filesystem::path& folder);

// Where the restore reports; without a reporter nothing is published.
struct RestoreReporting {
  std::optional<ProgressReporter> reporter;
  std::function<void(std::vector<CloudTransferItem>)> publish_items;
};

struct RestoreRun {
  CloudStore& store;
  const UnlockedBackupKey& key;
  const DeviceIdentity& device;
  TransferLimits limits;
  RestoreReporting reporting;
  CloudClock& clock = system_cloud_clock();
  LockOptions lock_options{};
  // Where the staging folder beside the restored folder is noted while it
  // may exist, for the start-up clean-up after a killed run; empty: not noted.
  std::filesystem::path data_dir{};
};

// Everything that reads the backup target, run under the lock: the manifest,
// then its shards and chunk lists pool after pool, then the rebuild into the
// (empty) restore folder, which downloads the chunks as it goes.
ErrorOr<void> restore_cloud_backup_locked(const RestoreRun& run, const CloudLayout& layout,
                                          const BackupReference& reference, const std::filesystem::path& download,
                                          const std::filesystem::path& restore_folder);

// The key check, the download folder, the shared lock around the locked
// stage, and the clean-up of the download folder on every outcome.
ErrorOr<void> restore_cloud_backup(const RestoreRun& run, std::string_view reference,
                                   const std::filesystem::path& restore_folder);

// From the backup reference to a rebuilt folder in the parent: the name, the
// destination checks, the folder, the "preparing" record, the restore, then
// `open` on the folder, then "completed", or "failed" after removing a
// folder this call made once it is empty. An `open` that fails takes the
// restored tree out itself (`open_restored_project`). Answers the folder.
ErrorOr<std::string> restore_into_new_folder(const RestoreRun& run, std::string_view reference,
                                             const std::filesystem::path& dest_parent,
                                             const std::function<ErrorOr<void>(const std::string&)>& open);

struct CloudRestoreRequest {
  std::string plugin_name;
  std::string manifest_id;
  std::string dest_parent;
  std::string passphrase;  // empty: the key cached in the keychain
};

struct CloudRestoreServices {
  App& app;
  ZarnClient& client;
  plugin::PluginHost& plugins;
  CloudBackupHub& hub;
  Keychain& keychain;
  const Settings& settings;
};

// The command body: the target reserved in this process for the whole call,
// connected, the key unlocked, and the restored folder reopened as a project.
ErrorOr<RegisteredProject> restore_project_from_cloud(const CloudRestoreRequest& request,
                                                      const CloudRestoreServices& services);

}  // namespace corvane::cloud_backup
