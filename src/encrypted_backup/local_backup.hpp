#pragma once
// The local encrypted archive backup: a complete new archive is written into
// a temporary file beside the target, read back and checked entry by entry,
// and only then renamed over the target. An existing target is replaced only
// when it is a backup of the same project history with the same key.

#include "backup_key/backup_crypto.hpp"
#include "base/unique_fd.hpp"
#include "core/app.hpp"
#include "core/keychain.hpp"
#include "encrypted_backup/archive_writer.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/restore.hpp"
#include "encrypted_backup/snapshot_writer.hpp"
#include "zarn_client/client_state.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

namespace corvane::encrypted_backup {

struct BackupIdentity {
  std::string repository_id;
  std::optional<std::string> head;
  bool operator==(const BackupIdentity&) const = default;
};

struct ExistingMissing {};
struct ExistingNotThisBackup {};
struct ExistingNewerVersion {};
using ExistingBackup = std::variant<ExistingMissing, ExistingNotThisBackup, ExistingNewerVersion, BackupIdentity>;

struct ResolvedDestination {
  std::filesystem::path project;      // real path
  std::filesystem::path destination;  // real path of the (created) folder
};

// Resolves both, refuses a folder inside the project, creates the folder.
ErrorOr<ResolvedDestination> check_backup_destination(const std::filesystem::path& project_path,
                                                      const std::filesystem::path& destination_folder);

ExistingBackup inspect_existing_backup(const std::filesystem::path& path, const std::string& backup_id,
                                       const BackupKey& key);

ErrorOr<void> check_backup_matches_history(const ExistingBackup& existing, const std::optional<BackupIdentity>& identity,
                                           ZarnClient& client, const std::string& project_path);

ErrorOr<Manifest> check_key_file_backup_id(std::span<const std::uint8_t> sealed_manifest, const BackupKey& key,
                                           const std::string& backup_id);
ErrorOr<std::optional<BackupIdentity>> check_backup_key_matches(std::span<const std::uint8_t> sealed_manifest,
                                                                const BackupKey& key, const std::string& backup_id);

// The archive path with its extension replaced by "corvane.tmp".
std::filesystem::path archive_temp_path(const std::filesystem::path& archive);

// The temporary file of one run, created exclusively and held under an
// advisory lock for the whole run. A leftover that no live run holds is
// removed once; this run's own file is removed when the run fails.
class ArchiveTempFile {
 public:
  static ErrorOr<ArchiveTempFile> create(const std::filesystem::path& path);
  ArchiveTempFile(ArchiveTempFile&& other) noexcept = default;
  ~ArchiveTempFile();
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Renamed into place: nothing to remove any more.
  void keep() { keep_ = true; }

 private:
  ArchiveTempFile(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::UniqueFd fd_;
  bool keep_ = false;
};

struct ArchiveContents {
  WrittenRecord record;
  std::uint64_t stored = 0;
  std::uint64_t reused = 0;
};

// "backup-id", every chunk of the project's snapshot and "manifest.enc" last,
// written into the open file and finished. `progress` hears the files
// written of all found.
ErrorOr<ArchiveContents> write_archive_contents(int fd, const std::filesystem::path& project,
                                                const std::string& backup_id, const BackupKey& key,
                                                const std::optional<RepositoryPair>& repository,
                                                const SnapshotProgress& progress = {});

// Flushes the finished archive to stable storage and reads it back for the
// check at the same time: both read the same written bytes, and the check
// need not wait for the disk. `flushed` runs once the flush succeeded (the
// project lock is let go there); a flush failure is reported before a failed
// check, and a throw or a refused thread is a failure like theirs.
ErrorOr<void> flush_and_verify_archive(int fd, const std::filesystem::path& path, const WrittenRecord& record,
                                       const std::function<void()>& flushed);

struct LocalBackupRequest {
  std::string project_path;
  std::string destination;
  std::string passphrase;
  std::optional<std::string> recording_locale;
  // The snapshot's files written of all found, as the run goes.
  SnapshotProgress progress;
};

// The whole run, history entry included.
ErrorOr<EncryptedBackupReport> run_local_encrypted_backup(App& app, ZarnClient& client, Keychain& keychain,
                                                          const LocalBackupRequest& request);

// Whether the chosen path would be refused as somebody else's file.
ErrorOr<void> check_local_backup_destination(App& app, ZarnClient& client, Keychain& keychain,
                                             const std::string& project_path, const std::string& destination);

// First 8 characters of the repository ID in lower case, or none.
std::optional<std::string> local_backup_name_id(ZarnClient& client, const std::string& project_path);

}  // namespace corvane::encrypted_backup
