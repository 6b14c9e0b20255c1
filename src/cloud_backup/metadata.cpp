/*
 * Writes folder metadata after a backup: first the slot folder, then the device folder, then the
 * key folder's byte total. The first error ends the sequence and leaves what was already written
 * in place; update_cloud_backup_metadata logs it and returns as usual.
 */
#include "cloud_backup/metadata.hpp"

#include "base/civil_time.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <limits>

namespace corvane::cloud_backup {
namespace {

ErrorOr<void> write_backup_metadata(const CloudLayout& layout, std::string_view device_name,
                                    const CloudPath& slot_folder, std::string_view project_folder_name,
                                    const BackupKey& backup_key, std::uint64_t generations_kept,
                                    std::uint64_t chunk_bytes_sent) {
  // Read once, so the slot and the device folder show the same time.
  const std::string at = format_backup_time(layout.clock().wall_ms());
  // All eight name keys: a shorter name removes the pieces a longer one left.
  CloudPropsUpdate slot = TRY(encode_cloud_project_name(backup_key, project_folder_name));
  slot["last_backup_at"] = at;
  slot["generations"] = std::to_string(generations_kept);
  TRY(write_folder_meta(layout, slot_folder, slot));

  // The device folder is derived from the slot path. When that fails, the slot's metadata is
  // already written.
  auto device_folder = cloud_path_of(slot_folder);
  if (!device_folder) return fail_without_code("invalid project path");
  TRY(write_folder_meta(layout, *device_folder,
                        {{"name", std::string(device_name)},
                         {"os", std::string(cloud_os_name)},
                         {"app_version", std::string(cloud_app_version)},
                         {"last_backup_at", at}}));

  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The total takes a signed number. A count of 2^63 is cut to 2^63 - 1 first; cast as it is, it
  // would turn negative and shrink the total.
  return add_key_folder_bytes(layout, static_cast<std::int64_t>(std::min(chunk_bytes_sent, largest)));
}

}  // namespace

// A time of -5 is formatted as 0, the first millisecond of 1970.
std::string format_backup_time(std::int64_t unix_ms) { return base::format_rfc3339_ms(std::max<std::int64_t>(unix_ms, 0)); }

void update_cloud_backup_metadata(const CloudLayout& layout, std::string_view device_name,
                                  const CloudPath& slot_folder, std::string_view project_folder_name,
                                  const BackupKey& backup_key, std::uint64_t generations_kept,
                                  std::uint64_t chunk_bytes_sent) {
  auto written = write_backup_metadata(layout, device_name, slot_folder, project_folder_name, backup_key,
                                       generations_kept, chunk_bytes_sent);
  if (!written) log::warn("corvane::cloud_backup", "failed to update the cloud backup metadata: {}", written.error());
}

}  // namespace corvane::cloud_backup
