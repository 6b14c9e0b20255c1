#pragma once
// The one restore of an encrypted snapshot: the whole tree is rebuilt in a
// staging folder beside an empty destination, checked to be a project, and
// then put in the destination's place by a rename. Every chunk is checked
// against its ID before a byte of it is written.

#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/restore_jobs.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/open_projects.hpp"

#include <filesystem>

namespace corvane::encrypted_backup {

struct EncryptedBackupReport {
  std::string backup_id;
  std::uint64_t encrypted_chunks = 0;
  std::uint64_t reused_chunks = 0;
  std::uint64_t restored_files = 0;
};

inline constexpr int staging_attempts = 100;

// The name start of the staging folders that a restore into `destination`
// makes beside it in this process.
std::string restore_staging_prefix(const std::filesystem::path& destination);

// The snapshot's manifest, decoded; a manifest that fails to open although
// the key opens the snapshot's chunks is "corruptBackupManifest::…", not a
// wrong key.
// The answer for a manifest that a key proven right some other way does not open.
std::unexpected<Error> damaged_manifest_error();
ErrorOr<Manifest> open_snapshot_manifest(SnapshotSource& source, const std::string& backup_id, const BackupKey& key);

// `progress` hears the files whole of all the snapshot holds, one call at a
// time, from the restore's worker threads.
ErrorOr<EncryptedBackupReport> restore_encrypted_backup(SnapshotSource& source, const std::filesystem::path& destination,
                                                        const std::string& backup_id, const BackupKey& key,
                                                        const SnapshotProgress& progress = {});

ErrorOr<std::uint64_t> restore_manifest_files(const std::filesystem::path& staging, SnapshotSource& source,
                                              const BackupKey& key, const std::string& backup_id,
                                              const std::vector<FileRecord>& records,
                                              const FilesFinished& finished = {});

// "destinationNotEmpty::…" when the folder holds anything at all.
ErrorOr<void> inspect_restore_destination(const std::filesystem::path& destination);

// The last step of every restore: the folder just filled is opened as a
// project. When that fails (the engine's first write meets a full disk, say)
// the project is closed again and the restored tree taken out, leaving the
// empty folder the restore was given, so that it can simply be tried again
// there.
ErrorOr<RegisteredProject> open_restored_project(ZarnClient& client, const std::filesystem::path& destination);

ErrorOr<void> prepare_restore_destination(const std::filesystem::path& staging,
                                          const std::filesystem::path& destination);

}  // namespace corvane::encrypted_backup
