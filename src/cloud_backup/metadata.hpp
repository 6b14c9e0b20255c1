#pragma once
// What a finished cloud backup leaves in the metadata of the folders it
// touched: the slot folder gets the project's name sealed under the backup
// key, the time and the generations kept; the device folder its name, system,
// version and time; the key folder's running total of chunk bytes grows by
// what this backup sent. Only the names are read back (by the listing); a
// failure here never fails the backup, it is logged and the rest skipped.

#include "backup_key/backup_crypto.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "core/support.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::cloud_backup {

inline constexpr std::string_view cloud_app_version = application_version;
inline constexpr std::string_view cloud_os_name = build_os_name;

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; a time before 1970 is taken as 1970.
std::string format_backup_time(std::int64_t unix_ms);

// Called once after the new "current" is in place and old generations are
// pruned; the time is the layout clock's. Never fails.
void update_cloud_backup_metadata(const CloudLayout& layout, std::string_view device_name,
                                  const CloudPath& slot_folder, std::string_view project_folder_name,
                                  const BackupKey& backup_key, std::uint64_t generations_kept,
                                  std::uint64_t chunk_bytes_sent);

}  // namespace corvane::cloud_backup
