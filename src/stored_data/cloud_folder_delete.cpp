/*
 * Deletes a key, device or project folder under the exclusive lock of its key folder.
 * acquire_cloud_lock derives the scope from the path, checks the key and takes the lock, then runs
 * revoke_and_delete_folder as the locked body. For keys and devices that body writes a revocation
 * record before deleting, and it tests the lock again right before each of the two changes.
 */
#include "stored_data/cloud_folder_delete.hpp"

#include "base/civil_time.hpp"
#include "cloud_store/cloud_remote.hpp"

#include <fmt/ranges.h>

namespace corvane {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::unexpected<Error> invalid_path(const CloudPath& path) {
  return fail(codes::invalid_cloud_path, fmt::format("{}", fmt::join(path, "/")));
}

}  // namespace

// Equal length is required first, which also keeps the indexing in range.
bool backup_id_matches_key(const std::optional<std::string>& backup_id, std::string_view key_id) {
  if (!backup_id || backup_id->size() != key_id.size()) return false;
  for (std::size_t i = 0; i < key_id.size(); ++i)
    if (ascii_lower((*backup_id)[i]) != ascii_lower(key_id[i])) return false;
  return true;
}

// After the general path check the number of segments decides: keys/K is a key, keys/K/devices/D a
// device, and one segment more a project. The bare keys/K/devices is refused.
ErrorOr<DeletionScope> folder_deletion_scope(const CloudPath& path) {
  TRY(classify_cloud_path(path));
  if (path.empty() || path[0] != "keys") return invalid_path(path);
  if (path.size() == 2) return DeletionScope::Key;
  if (path.size() == 4 && path[2] == "devices") return DeletionScope::Device;
  if (path.size() == 5) return DeletionScope::Project;
  return invalid_path(path);
}

CloudProps revocation_props(std::int64_t now_ms, const DeviceIdentity& device) {
  return CloudProps{{"kind", "revoked"},
                    {"revoked_at", base::format_rfc3339_ms(now_ms)},
                    {"revoked_by", device.device_id},
                    {"revoked_by_name", device.name}};
}

ErrorOr<void> acquire_cloud_lock(CloudStore& store, const DeviceIdentity& device,
                                 const std::optional<std::string>& backup_id, const CloudPath& path, CloudClock& clock,
                                 const LockOptions& options) {
  DeletionScope scope = TRY(folder_deletion_scope(path));
  // An accepted scope means at least two segments, so path[1] exists.
  std::string key_id = *parse_key_id(path[1]);
  // A whole key folder may go without its key; the narrower scopes need the managed key to match.
  if (scope != DeletionScope::Key && !backup_id_matches_key(backup_id, key_id))
    return fail(key_unavailable_for_delete_error);
  CloudLayout layout = new_cloud_layout(store, key_id, clock);
  return run_under_cloud_lock<void>(layout, LockMode::Exclusive, device.device_id, options,
                                    [&](const CloudLockHold& hold) {
                                      return revoke_and_delete_folder(layout, path, scope, device, hold);
                                    });
}

ErrorOr<void> revoke_and_delete_folder(const CloudLayout& layout, const CloudPath& path, DeletionScope scope,
                                       const DeviceIdentity& device, const CloudLockHold& hold) {
  auto folder = TRY(resolve_cloud_folder(layout, path, false));
  // A missing folder is a success and leaves no revocation record.
  if (!folder) return {};
  CloudStore& store = layout.store();
  // A lock that another device may already judge stale protects nothing.
  auto still_held = [&]() -> ErrorOr<void> {
    if (!hold.holds()) return fail(cloud_busy_error);
    return {};
  };
  if (scope != DeletionScope::Project) {
    std::int64_t now = layout.clock().wall_ms();
    // Unlike the lookup above, this one passes true, to have the folder created when it is
    // missing.
    auto revoked = TRY(resolve_cloud_folder(layout, revoked_folder_path(), true));
    if (!revoked) return fail_without_code("failed to create cloud folder");
    TRY(still_held());
    // The record is named by the path's last segment, the key or device folder's own name.
    TRY(store.put_file(*revoked, path.back(), revocation_props(now, device), {}));
  }
  // Writing the record took time in which the hold may have lapsed, so it is tested again.
  TRY(still_held());
  TRY(store.delete_entry(*folder));
  // Drops what the layout cached for this path, which would otherwise still point to the deleted
  // folder.
  folder_cache_invalidate(layout, path);
  return {};
}

}  // namespace corvane
