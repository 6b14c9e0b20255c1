#pragma once
// One cloud backup at a time of one project to one target in this process,
// manual or scheduled: otherwise the older snapshot could finish last and
// replace the newer one as the slot's "current". The guard is only ever
// tried, never waited for, so no encryption or cloud lock is held waiting
// for it.
//
// Lock order: the guard's mutex is a leaf, held only to test and change
// the set.

#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::cloud_backup {

inline const Error cloud_backup_guard_busy_error{codes::cloud_backup_busy, "a backup of this project to this cloud storage is already running"};

// Held for one backup run; released when it goes, on every path.
class CloudBackupGuard {
 public:
  CloudBackupGuard(CloudBackupGuard&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  CloudBackupGuard& operator=(CloudBackupGuard&&) = delete;
  CloudBackupGuard(const CloudBackupGuard&) = delete;
  ~CloudBackupGuard();

 private:
  friend std::optional<CloudBackupGuard> try_cloud_backup_guard(std::string_view, std::string_view);
  explicit CloudBackupGuard(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// None when a backup of that project (the same folder, however the path is
// written) to that plugin already runs in this process.
std::optional<CloudBackupGuard> try_cloud_backup_guard(std::string_view project_path, std::string_view plugin_name);

}  // namespace corvane::cloud_backup
