#pragma once
// The one managed backup key: its key file `backup-key.zarnkey` in the
// application-data folder and, once it has been unlocked, the key itself in
// the keychain under its backup ID, so that later runs need no passphrase.
// No lock guards the file: it only ever changes by a rename, so a reader
// sees the old or the new complete file.

#include "backup_key/backup_crypto.hpp"
#include "core/backup_key_file.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view backup_key_keychain_service = "app.corvane.desktop.backup-keys";

std::filesystem::path managed_key_file_path(const std::filesystem::path& data_dir);

// Whether the key file's metadata can be read, which is what "a key exists"
// means to create and import.
bool managed_key_file_exists(const std::filesystem::path& data_dir);

struct UnlockedBackupKey {
  BackupKeyFile file;
  BackupKey key;
};

// The backup ID of the managed key, none without a key file; unlocks nothing.
ErrorOr<std::optional<std::string>> load_managed_backup_key(const std::filesystem::path& data_dir);

// With a passphrase the key file is unlocked; with an empty one the key
// comes from the keychain. Either way the key is cached afterwards (a
// failure to cache is ignored).
ErrorOr<UnlockedBackupKey> read_backup_key_file(Keychain& keychain, const std::filesystem::path& data_dir,
                                                std::string_view passphrase);

// "keychainUnavailable::…" on a desktop without a keyring, "keychainLocked::…"
// when it stays locked, "keychainFailed::failed to cache backup key: …" when
// the keychain refuses.
ErrorOr<void> cache_backup_key(Keychain& keychain, std::string_view backup_id, const BackupKey& key);

// "backupKeyNotCached::…" when the keychain holds no key for the ID, or when
// there is no keyring to hold one or it stays locked; "keychainFailed::…"
// when it cannot be read.
ErrorOr<BackupKey> cached_backup_key(Keychain& keychain, std::string_view backup_id);

// Installs the record as the managed key file and caches its key, before the
// file is renamed into place. A keychain that cannot take the key (none on
// this desktop, locked, refusing) leaves the file installed uncached: its
// passphrase is then asked whenever the key is needed.
ErrorOr<std::string> write_backup_key_file(Keychain& keychain, const std::filesystem::path& data_dir,
                                           const BackupKeyFile& file, const BackupKey& key);

// The command bodies; each answers the backup ID it dealt with.
ErrorOr<std::string> create_managed_backup_key(Keychain& keychain, const std::filesystem::path& data_dir,
                                               const std::filesystem::path& settings_json, std::string_view passphrase,
                                               bool replace);
ErrorOr<std::string> export_managed_backup_key(const std::filesystem::path& data_dir, const std::filesystem::path& target);
ErrorOr<std::string> import_managed_backup_key(Keychain& keychain, const std::filesystem::path& data_dir,
                                               const std::filesystem::path& source, std::string_view passphrase);
ErrorOr<void> delete_managed_backup_key(Keychain& keychain, const std::filesystem::path& data_dir);
ErrorOr<bool> is_managed_backup_key_cached(Keychain& keychain, const std::filesystem::path& data_dir);

}  // namespace corvane
