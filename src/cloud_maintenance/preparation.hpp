#pragma once
// What every maintenance command needs before it touches a backup target:
// the managed backup key, unlocked from the keychain, and the place of the
// manifest reference cache.

#include <filesystem>
#include <string>

#include "backup_key/backup_crypto.hpp"
#include "core/app.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct MaintenanceKey {
  std::string key_id;  // the managed key's backup ID
  BackupKey key;
};

// "backupKeyMissing::no backup key is set" without a managed key;
// "backupKeyUnavailableForDelete::the backup key is not cached" when the
// keychain does not hold it.
ErrorOr<MaintenanceKey> require_cached_backup_key(const App& app);

std::filesystem::path manifest_refs_path(const App& app);

}  // namespace corvane::cloud_maintenance
