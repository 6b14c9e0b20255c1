#pragma once
// The cloud backups a user can pick from, and their deletion. The listing
// walks every device's project folders under the current key's folder and
// names each restorable object ("current" or a generation "g-N"); the
// deletion removes one generation, or for "current" the whole project folder
// with its generations, under the exclusive cloud lock. Chunks stay: the
// orphan scan removes what no manifest refers to any more.

#include "backup_key/backup_crypto.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/app.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"
#include "plugin/host.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cloud_backup {

struct CloudBackupEntry {
  std::string name;
  std::string manifest_id;
  std::string backup_id;
  std::optional<std::string> modified_time;
  std::optional<std::uint64_t> generation;  // none for "current"
  std::string repository_id;
  std::uint32_t copy = 0;
  std::string device_id;
  std::string device_name;
  bool this_device = false;
  bool operator==(const CloudBackupEntry&) const = default;
};

nlohmann::ordered_json to_json(const CloudBackupEntry& entry);

// By name, this device first, device name, repository, copy, then "current"
// before generations, newest generation first (a stable sort).
void sort_cloud_backups(std::vector<CloudBackupEntry>& entries);

// The walk over the store; names are decoded when a key is given.
ErrorOr<std::vector<CloudBackupEntry>> list_cloud_backups(CloudStore& store, const std::optional<BackupKey>& key,
                                                          std::string_view backup_id, std::string_view this_device_id,
                                                          CloudClock& clock = system_cloud_clock());

// The command body: empty without a key file; names only with a cached key.
ErrorOr<std::vector<CloudBackupEntry>> list_cloud_backup_folders(std::string_view plugin_name, App& app,
                                                                 plugin::PluginHost& plugins, Keychain& keychain);

// Deletes what the reference names. Only backups under the managed key's
// folder can be deleted ("backupKeyUnavailableForDelete::…"); a generation
// that is already gone counts as deleted.
ErrorOr<void> delete_cloud_backup(CloudStore& store, const std::optional<std::string>& backup_id,
                                  const DeviceIdentity& device, std::string_view reference,
                                  CloudClock& clock = system_cloud_clock(), const LockOptions& options = {});

// The command body, shared with the stored-data browser's manifest deletion.
ErrorOr<void> delete_cloud_backup_locked(plugin::PluginHost& plugins, App& app, std::string_view plugin_name,
                                         std::string_view reference);

}  // namespace corvane::cloud_backup
