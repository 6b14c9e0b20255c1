/*
 * Lists the backups held in a cloud store and deletes one by its reference. Listing walks three
 * levels of folders, device, project and manifest, makes one entry per manifest and sorts them at
 * the end. Deleting a manifest other than "current" looks it up and removes it while an exclusive
 * cloud lock is held. For each job one function works on any `CloudStore`, and a wrapper finds the
 * plugin target, the backup id and the device identity, then builds the store for it.
 */
#include "cloud_backup/backup_folders.hpp"

#include "backup_key/backup_key_store.hpp"
#include "base/civil_time.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/registry.hpp"
#include "stored_data/cloud_folder_delete.hpp"
#include "stored_data/cloud_tree.hpp"

#include <algorithm>
#include <tuple>

namespace corvane::cloud_backup {
namespace {

// A missing key reads as empty text, so callers cannot tell it from a stored empty value.
std::string meta_value(const CloudProps& meta, const std::string& key) {
  auto found = meta.find(key);
  return found == meta.end() ? std::string() : found->second;
}

// No key, unreadable metadata and a name that does not decode all end in the fallback label, so a
// project's name cannot make a listing fail. Without a key the metadata is not even read.
std::string project_name(const CloudLayout& layout, const CloudEntry& folder, const std::optional<BackupKey>& key,
                         std::string_view project_id) {
  if (key)
    if (auto meta = read_folder_meta(layout, folder))
      if (auto name = decode_cloud_project_name(*key, *meta)) return *name;
  return project_fallback_label(project_id);
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json to_json(const CloudBackupEntry& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["manifest_id"] = entry.manifest_id;
  out["backup_id"] = entry.backup_id;
  // An absent time or generation is written as null, not left out, so a reader finds the same keys
  // in every entry.
  out["modified_time"] = entry.modified_time ? nlohmann::ordered_json(*entry.modified_time) : nullptr;
  out["generation"] = entry.generation ? nlohmann::ordered_json(*entry.generation) : nullptr;
  out["repository_id"] = entry.repository_id;
  out["copy"] = entry.copy;
  out["device_id"] = entry.device_id;
  out["device_name"] = entry.device_name;
  out["this_device"] = entry.this_device;
  return out;
}

// Groups entries by project name, then puts this device before the others: false sorts before
// true, hence the negated flag. Device name, repository and copy keep each series together, and
// subtracting from the maximum turns the generations round, so 7 comes before 3. The tuples borrow
// the entries' strings and must not outlive one comparison, since sorting moves the entries.
void sort_cloud_backups(std::vector<CloudBackupEntry>& entries) {
  auto rank = [](const CloudBackupEntry& e) {
    // "current" (no generation) first, then the newest generation first.
    return std::make_tuple(std::string_view(e.name), !e.this_device, std::string_view(e.device_name),
                           std::string_view(e.repository_id), e.copy, e.generation.has_value(),
                           UINT64_MAX - e.generation.value_or(0));
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const CloudBackupEntry& a, const CloudBackupEntry& b) { return rank(a) < rank(b); });
}

// A store error while listing a level or reading a device's metadata ends the whole call, and the
// entries gathered so far are dropped with it. Only project names are allowed to fail quietly.
ErrorOr<std::vector<CloudBackupEntry>> list_cloud_backups(CloudStore& store, const std::optional<BackupKey>& key,
                                                          std::string_view backup_id, std::string_view this_device_id,
                                                          CloudClock& clock) {
  CloudLayout layout = new_cloud_layout(store, backup_id, clock);
  const CloudPath devices = devices_folder_path(layout.key_id());
  std::vector<CloudBackupEntry> out;
  for (const CloudEntry& device : TRY(list_folder_without_meta(layout, devices))) {
    auto device_id = parse_device_id(device.name);
    // Plain objects and folders whose names do not parse are passed over, so unrelated content
    // beside the backups does not fail the listing.
    if (!device.is_folder || !device_id) continue;
    std::string device_name = meta_value(TRY(read_folder_meta(layout, device)), "name");
    const CloudPath device_path = cloud_path_push(devices, device.name);
    for (const CloudEntry& project : TRY(list_folder_without_meta(layout, device_path))) {
      auto project_id = parse_project_folder_id(project.name);
      if (!project.is_folder || !project_id) continue;
      // Worked out once per project and copied into each of its entries, which saves a metadata
      // read per manifest.
      std::string name = project_name(layout, project, key, project_id->project_id);
      const CloudPath project_path = cloud_path_push(device_path, project.name);
      for (const CloudEntry& object : TRY(list_folder_without_meta(layout, project_path))) {
        if (object.is_folder || !is_manifest_name(object.name)) continue;
        CloudBackupEntry entry;
        entry.name = name;
        entry.manifest_id = join_cloud_path(project_path, object.name);
        entry.backup_id = layout.key_id();
        if (object.modified_ms) entry.modified_time = base::format_rfc3339_ms(*object.modified_ms);
        entry.generation = parse_generation_name(object.name);
        entry.repository_id = project_id->project_id;
        entry.copy = project_id->copy;
        entry.device_id = *device_id;
        entry.device_name = device_name;
        // Compared by id, since two devices may carry the same name.
        entry.this_device = *device_id == this_device_id;
        out.push_back(std::move(entry));
      }
    }
  }
  sort_cloud_backups(out);
  return out;
}

ErrorOr<std::vector<CloudBackupEntry>> list_cloud_backup_folders(std::string_view plugin_name, App& app,
                                                                 plugin::PluginHost& plugins, Keychain& keychain) {
  plugin::PluginInfo target = TRY(resolve_connected_target(plugin_name, plugins));
  auto backup_id = TRY(load_managed_backup_key(app.paths().data_dir));
  // No backup id stored yet means an empty list, not an error.
  if (!backup_id) return std::vector<CloudBackupEntry>{};
  std::optional<BackupKey> key;
  // The key serves only to decode project names, so the listing goes on without it and shows
  // fallback labels.
  if (auto cached = cached_backup_key(keychain, *backup_id)) key = *cached;
  DeviceIdentity device = TRY(current_device_identity(app));
  PluginCloudStore store(plugins, std::string(plugin_name), target.permissions);
  return list_cloud_backups(store, key, *backup_id, device.device_id);
}

ErrorOr<void> delete_cloud_backup(CloudStore& store, const std::optional<std::string>& backup_id,
                                  const DeviceIdentity& device, std::string_view reference, CloudClock& clock,
                                  const LockOptions& options) {
  BackupReference parsed = TRY(parse_backup_reference(reference));
  if (parsed.manifest == "current") return acquire_cloud_lock(store, device, backup_id, parsed.folder, clock, options);

  RemoteObjectIds ids = parse_remote_object_ids(parsed.folder);
  // Checked before the lock is asked for, so a reference that belongs to another key is refused
  // without taking one.
  if (!backup_id_matches_key(backup_id, ids.key_id)) return fail(key_unavailable_for_delete_error);
  CloudLayout layout = new_cloud_layout(store, ids.key_id, clock);
  return run_under_cloud_lock<void>(layout, LockMode::Exclusive, device.device_id, options,
                                    [&](const CloudLockHold& hold) -> ErrorOr<void> {
                                      // Looked up inside the lock, because the folder may have
                                      // changed while this call waited for it.
                                      auto object = TRY(find_oldest_child(layout, parsed.folder, parsed.manifest));
                                      // A manifest already gone counts as success, so repeating a
                                      // delete gives no error.
                                      if (!object) return {};
                                      // Under a lock others may judge stale, a backup may be reading it.
                                      if (!hold.holds()) return fail(cloud_busy_error);
                                      return store.delete_entry(object->handle);
                                    });
}

// The target, backup id and device identity are settled before the store is built, and a failure
// in any of them returns at once. Unlike the listing, a missing backup id is passed on for
// `delete_cloud_backup` to judge. The clock and lock options are left at their defaults.
ErrorOr<void> delete_cloud_backup_locked(plugin::PluginHost& plugins, App& app, std::string_view plugin_name,
                                         std::string_view reference) {
  plugin::PluginInfo target = TRY(plugin::require_authorized_target(plugins, plugin_name));
  auto backup_id = TRY(load_managed_backup_key(app.paths().data_dir));
  DeviceIdentity device = TRY(current_device_identity(app));
  PluginCloudStore store(plugins, std::string(plugin_name), target.permissions);
  return delete_cloud_backup(store, backup_id, device, reference);
}

}  // namespace corvane::cloud_backup
