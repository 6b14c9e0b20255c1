#pragma once
// What every maintenance command needs before it touches a backup target:
// the managed backup key, unlocked, and the place of the manifest reference
// cache.

#include <filesystem>
#include <string>
#include <string_view>

#include "backup_key/backup_crypto.hpp"
#include "core/app.hpp"
#include "core/error.hpp"

namespace corvane::cloud_maintenance {

struct MaintenanceKey {
  std::string key_id;  // the managed key's backup ID
  BackupKey key;
};

// The managed key, from the keychain with an empty passphrase, else unlocked
// with the passphrase (and cached where a keychain can hold it), as the
// backups take it. "backupKeyMissing::no backup key is set" without a managed
// key; "backupKeyNotCached::…" when the passphrase is empty and the keychain
// does not hold the key (also on a desktop without a keyring), which the page
// answers by asking for the passphrase and calling again.
ErrorOr<MaintenanceKey> require_backup_key(const App& app, std::string_view passphrase);

std::filesystem::path manifest_refs_path(const App& app);

}  // namespace corvane::cloud_maintenance
