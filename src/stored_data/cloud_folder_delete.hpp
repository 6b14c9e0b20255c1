#pragma once
// Deleting a whole key, device or project folder from a backup target while
// no other device works in that key folder. A deleted key or device must stop
// backing up, so before its folder goes a revocation record is left in
// "revoked", which every later backup of that key or device finds first.

#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/device_identity.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class DeletionScope { Key, Device, Project };

inline const Error key_unavailable_for_delete_error{codes::backup_key_unavailable_for_delete, "only the whole key folder can be deleted without its key"};

// Whether the managed key's backup ID names that key id, ASCII letters
// compared without regard to case. No backup ID matches nothing.
bool backup_id_matches_key(const std::optional<std::string>& backup_id, std::string_view key_id);

// The scope of a key, device or project folder path; any other path gives
// "invalidCloudPath::{segments joined with /}".
ErrorOr<DeletionScope> folder_deletion_scope(const CloudPath& path);

// The props of a revocation record made at that wall-clock time.
CloudProps revocation_props(std::int64_t now_ms, const DeviceIdentity& device);

// Takes the exclusive lock of the key folder the path names (whichever key
// that is) and deletes the folder under it. Device and project folders may
// only be deleted within the managed key's folder; the path and key checks
// come before any storage call.
ErrorOr<void> acquire_cloud_lock(CloudStore& store, const DeviceIdentity& device,
                                 const std::optional<std::string>& backup_id, const CloudPath& path,
                                 CloudClock& clock = system_cloud_clock(), const LockOptions& options = {});

// The body run under the lock: nothing to do for a folder that is not there;
// for a key or device the revocation record first, then the folder with
// everything in it.
ErrorOr<void> revoke_and_delete_folder(const CloudLayout& layout, const CloudPath& path, DeletionScope scope,
                                       const DeviceIdentity& device, const CloudLockHold& hold);

}  // namespace corvane
