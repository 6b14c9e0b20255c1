#include "cloud_maintenance/preparation.hpp"

#include "backup_key/backup_key_store.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "core/keychain.hpp"

namespace corvane::cloud_maintenance {

ErrorOr<MaintenanceKey> require_cached_backup_key(const App& app) {
  auto backup_id = TRY(load_managed_backup_key(app.paths().data_dir));
  if (!backup_id) return fail("backupKeyMissing", "no backup key is set");
  auto keychain = app.state<Keychain>();
  if (!keychain) return fail("state not managed: keychain");
  auto key = cached_backup_key(*keychain, *backup_id);
  if (!key) {
    if (key.error().starts_with("backupKeyNotCached::"))
      return fail("backupKeyUnavailableForDelete", "the backup key is not cached");
    return fail(key.error());
  }
  return MaintenanceKey{*backup_id, *key};
}

std::filesystem::path manifest_refs_path(const App& app) { return app.paths().data_dir / ref_cache_file_name; }

}  // namespace corvane::cloud_maintenance
