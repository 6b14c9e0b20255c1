#pragma once
// Whether a manifest's file records could all be written by a restore.

#include <span>

#include "core/error.hpp"
#include "encrypted_backup/manifest.hpp"

namespace corvane::encrypted_backup {

// Refuses a path not in the form a backup writes ("a//b", "a/", "a/./b", one
// holding NUL) and one below another record's path ("a" and "a/b"), with
// "invalidBackupManifest::…" naming the path. Paths that leave the
// destination are check_backup_path's to refuse.
ErrorOr<void> check_record_paths(std::span<const FileRecord> records);

}  // namespace corvane::encrypted_backup
