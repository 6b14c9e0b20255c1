/*
 * Joins the managed key's backup ID with its unlocked key, which comes from the keychain or from
 * the key file plus a passphrase. A missing managed key is reported before the keychain is looked
 * for, and both ways of unlocking need the keychain.
 */
#include "cloud_maintenance/preparation.hpp"

#include "backup_key/backup_key_store.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "core/keychain.hpp"

namespace corvane::cloud_maintenance {

ErrorOr<MaintenanceKey> require_backup_key(const App& app, std::string_view passphrase) {
  const std::filesystem::path& data_dir = app.paths().data_dir;
  auto backup_id = TRY(load_managed_backup_key(data_dir));
  if (!backup_id) return fail(codes::backup_key_missing, "no backup key is set");
  auto keychain = app.state<Keychain>();
  if (!keychain) return fail_without_code("state not managed: keychain");
  if (passphrase.empty()) {
    // Not inside the braces: g++ leaks the members already made when a TRY
    // returns from among them.
    auto cached = TRY(cached_backup_key(*keychain, *backup_id));
    return MaintenanceKey{*backup_id, cached};
  }
  UnlockedBackupKey unlocked = TRY(read_backup_key_file(*keychain, data_dir, passphrase));
  // ID and key come from the same read of the file, not from the ID loaded above, so the pair
  // belongs together.
  return MaintenanceKey{std::move(unlocked.file.backup_id), unlocked.key};
}

std::filesystem::path manifest_refs_path(const App& app) { return app.paths().data_dir / ref_cache_file_name; }

}  // namespace corvane::cloud_maintenance
