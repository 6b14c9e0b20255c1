// Command bodies of the stored-data window: the backups tree and the raw
// view of a backup target, deleting from them, and clearing stuck locks.

#include "backup_key/backup_key_store.hpp"
#include "cloud_backup/backup_folders.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/device_identity.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/host.hpp"
#include "stored_data/cloud_folder_delete.hpp"
#include "stored_data/cloud_tree.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The store of the connected backup target the call names. The host is a
// state object that lives as long as the process, so the store may keep a
// reference to it.
ErrorOr<PluginCloudStore> connected_store(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  plugin::PluginInfo info = TRY(plugin::require_authorized_target(*host, name));
  return PluginCloudStore(*host, name, info.permissions);
}

const std::filesystem::path& data_dir(const CommandCall& call) { return call.app().paths().data_dir; }

// The cached key, or none for any reason: names then show their fallback.
std::optional<BackupKey> cached_key(const CommandCall& call, const std::string& backup_id) {
  auto keychain = call.app().state<Keychain>();
  if (!keychain) return std::nullopt;
  auto key = cached_backup_key(*keychain, backup_id);
  if (!key) return std::nullopt;
  return *key;
}

ErrorOr<json> cloud_tree_list(const CommandCall& call) {
  auto path = TRY(call.arg<CloudPath>("path"));
  auto page_token = TRY(call.optional_arg<std::string>("pageToken"));
  PluginCloudStore store = TRY(connected_store(call));
  TreeContext context;
  context.backup_id = TRY(load_managed_backup_key(data_dir(call)));
  if (context.backup_id) context.key = cached_key(call, *context.backup_id);
  context.device = TRY(current_device_identity(call.app()));
  return to_json_value(TRY(list_cloud_tree_page(store, context, path, page_token)));
}

ErrorOr<json> cloud_tree_delete_folder(const CommandCall& call) {
  auto path = TRY(call.arg<CloudPath>("path"));
  PluginCloudStore store = TRY(connected_store(call));
  auto backup_id = TRY(load_managed_backup_key(data_dir(call)));
  DeviceIdentity device = TRY(current_device_identity(call.app()));
  TRY(acquire_cloud_lock(store, device, backup_id, path));
  return json(nullptr);
}

ErrorOr<json> cloud_tree_delete_manifest(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto manifest_id = TRY(call.arg<std::string>("manifestId"));
  // The browser deletes one generation. "current" would take the whole
  // backup folder with every generation; that has a command of its own.
  if (TRY(parse_backup_reference(manifest_id)).manifest == "current")
    return fail(codes::invalid_backup_manifest, "invalid cloud backup reference");
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  TRY(cloud_backup::delete_cloud_backup_locked(*host, call.app(), name, manifest_id));
  return json(nullptr);
}

ErrorOr<json> cloud_raw_list(const CommandCall& call) {
  auto path = TRY(call.arg<CloudPath>("path"));
  auto page_token = TRY(call.optional_arg<std::string>("pageToken"));
  PluginCloudStore store = TRY(connected_store(call));
  return to_json_value(TRY(list_raw_page(store, path, page_token)));
}

ErrorOr<json> cloud_raw_delete(const CommandCall& call) {
  auto path = TRY(call.arg<CloudPath>("path"));
  PluginCloudStore store = TRY(connected_store(call));
  return json(TRY(delete_raw_path(store, path)));
}

ErrorOr<json> cloud_raw_delete_many(const CommandCall& call) {
  auto paths = TRY(call.arg<std::vector<CloudPath>>("paths"));
  PluginCloudStore store = TRY(connected_store(call));
  App& app = call.app();
  return json(TRY(delete_raw_paths(store, std::move(paths), [&app](const DeleteProgress& progress) {
    emit_cloud_app_data_delete_progress(app, progress);
  })));
}

ErrorOr<json> clear_cloud_locks(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  plugin::PluginInfo info = TRY(resolve_connected_target(name, *host));
  auto backup_id = TRY(load_managed_backup_key(data_dir(call)));
  if (!backup_id) return json(0);
  PluginCloudStore store(*host, name, info.permissions);
  CloudLayout layout = new_cloud_layout(store, *backup_id);
  return json(TRY(clear_lock_objects(layout)));
}

const CommandRegistration registration{{
    {"cloud_tree_list", cloud_tree_list},
    {"cloud_tree_delete_folder", cloud_tree_delete_folder},
    {"cloud_tree_delete_manifest", cloud_tree_delete_manifest},
    {"cloud_raw_list", cloud_raw_list},
    {"cloud_raw_delete", cloud_raw_delete},
    {"cloud_raw_delete_many", cloud_raw_delete_many},
    {"clear_cloud_locks", clear_cloud_locks},
}};

}  // namespace
}  // namespace corvane
