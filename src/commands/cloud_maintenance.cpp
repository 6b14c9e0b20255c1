// Command bodies of the stored-data window's maintenance: storage usage,
// orphan scan and deletion, verification, key-folder measurement and key
// migration status, and the backup-target probe.

#include "backup_key/backup_key_store.hpp"
#include "cloud_maintenance/key_folders.hpp"
#include "cloud_maintenance/orphans.hpp"
#include "cloud_maintenance/preparation.hpp"
#include "cloud_maintenance/probe.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_maintenance/usage.hpp"
#include "cloud_maintenance/verification.hpp"
#include "cloud_store/cloud_broken_chunks.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/reading_lock.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/device_identity.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/host.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace cloud_maintenance;

// Maintains the data a backup target stores: measures it, finds and deletes orphans, verifies
// backups, compares key folders and probes the target. A body resolves its Target first and then
// builds a CloudLayout over the store for one key id. Usage, scan, deletion and verification also
// share a manifest reference cache on disk, which they load before the work and write back before
// unwrapping the result, so a failed run stores it too. Deletion depends on an earlier scan, whose
// plan is kept in OrphanScanMemory.
struct Target {
  std::string name;
  // Declared before the store on purpose: members are destroyed in reverse order, so the store
  // goes before the host it was built on.
  std::shared_ptr<plugin::PluginHost> host;
  std::unique_ptr<PluginCloudStore> store;
};

// The store of the backup target the call names. `connect` signs in a
// target that is not connected; otherwise it must be connected already.
ErrorOr<Target> target_of(const CommandCall& call, bool connect) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  plugin::PluginInfo info =
      connect ? TRY(resolve_connected_target(name, *host)) : TRY(plugin::require_authorized_target(*host, name));
  auto store = std::make_unique<PluginCloudStore>(*host, name, info.permissions);
  // The store sits on the heap, so its address stays the same when the Target is moved out to the
  // caller, and layouts can be built on it there.
  return Target{name, std::move(host), std::move(store)};
}

// The key of a command that reads backups: cached, or unlocked with the
// optional `passphrase` the page asked for after "backupKeyNotCached::".
ErrorOr<MaintenanceKey> backup_key_of(const CommandCall& call) {
  auto passphrase = TRY(call.optional_arg<std::string>("passphrase"));
  return require_backup_key(call.app(), passphrase.value_or(""));
}

// A clock reading below zero becomes 0: -250 gives 0, while 1500 stays 1500. The explicit type
// lets std::max take both operands, which must otherwise have the same type.
std::int64_t wall_clock_ms() { return std::max<std::int64_t>(system_cloud_clock().wall_ms(), 0); }

ErrorOr<json> cloud_usage(const CommandCall& call) {
  // Measuring does not sign in, so a target that is not connected ends the command here. Scan,
  // deletion, verification and probe pass true instead.
  Target target = TRY(target_of(call, false));
  MaintenanceKey key = TRY(backup_key_of(call));
  auto cache_path = manifest_refs_path(call.app());
  RefCache cache = load_manifest_ref_cache(cache_path);
  CloudLayout layout = new_cloud_layout(*target.store, key.key_id);
  ProgressSink sink = app_progress_sink(call.app());
  // Kept as an ErrorOr and unwrapped only in the return, because the closing record and the cache
  // must be written after a failure as well.
  auto usage = compute_cloud_usage(layout, key.key, sink, cache);
  // Sent on both outcomes, with the error attached when the run failed, so a listener learns that
  // the run is over.
  emit_closing_record(sink, "verifying", "done", usage ? std::nullopt : std::optional(usage.error()));
  store_manifest_ref_cache(cache_path, cache);
  return to_json_value(TRY(std::move(usage)));
}

ErrorOr<json> scan_cloud_orphans(const CommandCall& call) {
  Target target = TRY(target_of(call, true));
  MaintenanceKey key = TRY(backup_key_of(call));
  auto memory = TRY(call.state<OrphanScanMemory>("orphanScans"));
  auto cache_path = manifest_refs_path(call.app());
  RefCache cache = load_manifest_ref_cache(cache_path);
  std::int64_t now = wall_clock_ms();
  CloudLayout layout = new_cloud_layout(*target.store, key.key_id);
  auto plan = scan_orphans(layout, key.key, cache, now, app_progress_sink(call.app()));
  // Only a successful plan is remembered; a failed scan leaves the memory untouched. Target name
  // and key id form the key, and delete_cloud_orphans recalls with the same pair. This has to
  // happen before the return, which moves the plan away.
  if (plan) memory->remember(target.name, layout.key_id(), *plan);
  store_manifest_ref_cache(cache_path, cache);
  return serialize_orphan_summary(TRY(std::move(plan)).summary);
}

ErrorOr<json> delete_cloud_orphans(const CommandCall& call) {
  Target target = TRY(target_of(call, true));
  MaintenanceKey key = TRY(backup_key_of(call));
  DeviceIdentity device = TRY(current_device_identity(call.app()));
  auto memory = TRY(call.state<OrphanScanMemory>("orphanScans"));
  auto cache_path = manifest_refs_path(call.app());
  RefCache cache = load_manifest_ref_cache(cache_path);
  std::int64_t now = wall_clock_ms();
  CloudLayout lock_layout = new_cloud_layout(*target.store, key.key_id);
  // Only what the user saw counted may go; after a restart nothing was seen.
  auto confirmed = memory->recall(target.name, lock_layout.key_id());
  // Refused before the exclusive lock is requested, so a call without a matching scan does not
  // hold up other devices.
  if (!confirmed) return fail(orphan_scan_required_error);
  ProgressSink sink = app_progress_sink(call.app());
  // Tells a deletion that started from one that never got the lock. It is set as the first step
  // inside the callback, before anything can be deleted.
  bool ran = false;
  auto summary = run_under_cloud_lock<OrphanSummary>(lock_layout, LockMode::Exclusive, device.device_id, LockOptions{},
                                                     [&](const CloudLockHold& hold) -> ErrorOr<OrphanSummary> {
                                                       ran = true;
                                                       CloudLayout layout = new_cloud_layout(*target.store, key.key_id);
                                                       return delete_orphans_locked(layout, key.key, cache, now, sink,
                                                                                    *confirmed, hold);
                                                     });
  // What was confirmed has been acted on; the next deletion needs a new scan.
  if (ran) memory->forget(target.name, lock_layout.key_id());
  store_manifest_ref_cache(cache_path, cache);
  return serialize_orphan_summary(TRY(std::move(summary)));
}

ErrorOr<json> verify_cloud_backups(const CommandCall& call) {
  auto deep = TRY(call.arg<bool>("deep"));
  Target target = TRY(target_of(call, true));
  MaintenanceKey key = TRY(backup_key_of(call));
  CloudLayout lock_layout = new_cloud_layout(*target.store, key.key_id);
  DeviceIdentity device = TRY(current_device_identity(call.app()));
  auto cache_path = manifest_refs_path(call.app());
  RefCache cache = load_manifest_ref_cache(cache_path);
  ProgressSink sink = app_progress_sink(call.app());
  // Verification only needs the shared lock, unlike deletion. The closing record is sent from
  // inside the callback, so when the lock cannot be had and the callback does not run, no such
  // record goes out from here.
  auto report = run_reading_under_shared_lock<VerifyReport>(
      lock_layout, device.device_id, LockOptions{},
      [&](const CloudLockHold&) -> ErrorOr<VerifyReport> {
        CloudLayout layout = new_cloud_layout(*target.store, key.key_id);
        auto verified = verify_backups_locked(layout, key.key, sink, cache, deep);
        emit_closing_record(sink, "verifying", "done", verified ? std::nullopt : std::optional(verified.error()));
        return verified;
      });
  store_manifest_ref_cache(cache_path, cache);
  // The broken copies are kept per target and key id. Failing to keep them is only logged, because
  // the report itself is complete and still worth returning. The report must be read here, before
  // the return moves it.
  if (report)
    if (auto kept = remember_broken_chunk_copies(broken_chunks_path(call.app().paths().data_dir), target.name,
                                                 key.key_id, report->broken_copies);
        !kept)
      log::warn(cloud_commands_log_target, "failed to keep the broken chunk copies: {}", kept.error());
  return to_json_value(TRY(std::move(report)));
}

ErrorOr<json> cloud_measure_key_folder(const CommandCall& call) {
  auto backup_id = TRY(call.arg<std::string>("backupId"));
  Target target = TRY(target_of(call, false));
  // The id comes from the page and decides which folder the layout points at, so it is checked
  // before a layout is built from it. No backup key is needed, as the measurement gets only the
  // layout.
  TRY(check_key_folder_id(backup_id));
  CloudLayout layout = new_cloud_layout(*target.store, backup_id);
  return to_json_value(TRY(measure_key_folder(layout, app_progress_sink(call.app()))));
}

// Ignores case for ASCII letters only and independently of the locale, so "AB12" equals "ab12".
// The size test must come first: this form of std::equal reads as many characters from b as a has.
bool same_key_id(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

ErrorOr<json> cloud_key_migration_status(const CommandCall& call) {
  auto backup_id = TRY(call.arg<std::string>("backupId"));
  Target target = TRY(target_of(call, false));
  auto managed = TRY(load_managed_backup_key(call.app().paths().data_dir));
  TRY(current_device_identity(call.app()));
  // A failed load has already returned its own error above; arriving here without a value means
  // that no key has been set.
  if (!managed) return fail(codes::backup_key_missing, "no backup key is set");
  // A key has nothing to migrate to itself, so the default status is returned without reading
  // either key folder from the target.
  if (same_key_id(backup_id, *managed)) return to_json_value(KeyMigrationStatus{});
  CloudLayout examined_layout = new_cloud_layout(*target.store, backup_id);
  auto examined = TRY(key_backup_status(examined_layout));
  CloudLayout current_layout = new_cloud_layout(*target.store, *managed);
  auto current = TRY(key_backup_status(current_layout));
  return to_json_value(key_migration_status(examined, current));
}

ErrorOr<json> cloud_probe(const CommandCall& call) {
  auto children = TRY(call.arg<std::uint64_t>("children"));
  Target target = TRY(target_of(call, true));
  // Both ends are allowed: 1 and max_probe_children pass, while 0 and max_probe_children + 1 are
  // refused before the probe begins.
  if (children < 1 || children > max_probe_children) return fail(probe_children_error);
  const App& app = call.app();
  auto report = TRY(probe_cloud_target(*target.store, children,
                                       [&app](const ProbeProgress& progress) { emit_probe_progress(app, progress); }));
  return to_json_value(report);
}

const CommandRegistration registration{{
    {"cloud_usage", cloud_usage},
    {"scan_cloud_orphans", scan_cloud_orphans},
    {"delete_cloud_orphans", delete_cloud_orphans},
    {"verify_cloud_backups", verify_cloud_backups},
    {"cloud_measure_key_folder", cloud_measure_key_folder},
    {"cloud_key_migration_status", cloud_key_migration_status},
    {"cloud_probe", cloud_probe},
}};

}  // namespace
}  // namespace corvane
