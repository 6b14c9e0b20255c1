#include "encrypted_backup/restore.hpp"

#include "core/text.hpp"
#include "encrypted_backup/chunk_prefetch.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/shard_reader.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

std::string system_error_text() { return std::strerror(errno); }

std::atomic<std::uint64_t> staging_counter{0};

class RestoredFile {
 public:
  static ErrorOr<RestoredFile> create(const fs::path& staging, const std::string& path) {
    auto target = staging / path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("failed to create restored file: " + system_error_text());
    return RestoredFile(fd);
  }
  RestoredFile(RestoredFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~RestoredFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  ErrorOr<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      auto wrote = ::write(fd_, bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return fail("failed to restore file: " + system_error_text());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
  }

  ErrorOr<void> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("failed to restore file: " + system_error_text());
    return {};
  }

 private:
  explicit RestoredFile(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the staging folder unless the restore got it into place.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  ~StagingGuard() {
    if (armed_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  void release() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

ErrorOr<void> require_real_folder(const fs::path& destination) {
  struct stat status {};
  if (::lstat(destination.c_str(), &status) != 0)
    return fail("invalidRestoreDestination::failed to inspect restore destination: " + system_error_text());
  if (!S_ISDIR(status.st_mode)) return fail("invalidRestoreDestination::restore destination must be a real directory");
  return {};
}

}  // namespace

ErrorOr<void> inspect_restore_destination(const fs::path& destination) {
  DIR* listing = ::opendir(destination.c_str());
  if (!listing) return fail("failed to inspect restore destination: " + system_error_text());
  bool empty = true;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  bool read_failed = errno != 0;
  ::closedir(listing);
  if (!empty || read_failed) return fail("destinationNotEmpty::restore destination must be an empty folder");
  return {};
}

ErrorOr<void> prepare_restore_destination(const fs::path& staging, const fs::path& destination) {
  TRY(inspect_restore_destination(destination));
  if (::rmdir(destination.c_str()) != 0)
    return fail("failed to prepare empty restore destination: " + system_error_text());
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    auto reason = system_error_text();
    std::error_code ignored;
    fs::create_directories(destination, ignored);
    fs::remove_all(staging, ignored);
    return fail("failed to activate restored project: " + reason);
  }
  return {};
}

ErrorOr<std::uint64_t> restore_manifest_files(const fs::path& staging, SnapshotSource& source, const BackupKey& key,
                                              const std::string& backup_id, const std::vector<FileRecord>& records) {
  auto chunks = source.chunk_source();
  // The chunks this list will take, in the order it takes them: those of the
  // files not packed (unless behind chunk lists), then the packs by ID.
  std::vector<std::string> planned;
  std::set<std::string> planned_packs;
  for (const auto& record : records) {
    if (!record.packed && record.chunk_lists.empty())
      planned.insert(planned.end(), record.chunks.begin(), record.chunks.end());
    else if (record.packed && record.chunks.size() == 1)
      planned_packs.insert(record.chunks.front());
  }
  planned.insert(planned.end(), planned_packs.begin(), planned_packs.end());
  ChunkPrefetch prefetch(source, key, std::move(planned));

  std::set<std::string_view> seen;
  std::map<std::string, std::vector<const FileRecord*>> packs;
  for (const auto& record : records) {
    TRY(check_backup_path(record.path));
    if (!seen.insert(record.path).second) return fail("invalidBackupManifest::duplicate path " + record.path);
    if (record.packed) {
      if (record.chunks.size() != 1 || record.length < 1 || record.length > max_chunk_plaintext)
        return fail("invalidBackupManifest::invalid packed file " + record.path);
      packs[record.chunks.front()].push_back(&record);
      continue;
    }
    auto file = TRY(RestoredFile::create(staging, record.path));
    std::vector<std::string> listed;
    if (!record.chunk_lists.empty()) {
      for (const auto& list_id : record.chunk_lists) {
        auto plaintext = TRY(fetch_chunk(chunks, list_id, key));
        auto ids = TRY(parse_chunk_list(plaintext, backup_id, list_id));
        std::move(ids.begin(), ids.end(), std::back_inserter(listed));
      }
    }
    const bool prefetched = record.chunk_lists.empty();
    const auto& ids = prefetched ? record.chunks : listed;
    std::uint64_t total = 0;
    for (const auto& id : ids) {
      auto plaintext = prefetched ? TRY(prefetch.next()) : TRY(fetch_chunk(chunks, id, key));
      total += plaintext.size();
      if (total > record.length) return fail("invalidBackupManifest::incorrect file length for " + record.path);
      TRY(file.write(plaintext));
    }
    if (total != record.length) return fail("invalidBackupManifest::incorrect file length for " + record.path);
    TRY(file.close());
  }
  // Every packed record was valid, so `packs` holds the planned packs, in
  // the same order.
  for (const auto& [pack_id, members] : packs) {
    auto pack = TRY(prefetch.next());
    for (const auto* record : members) {
      std::uint64_t end = record->offset + record->length;
      if (end < record->offset || end > pack.size())
        return fail(fmt::format("invalidBackupManifest::packed file {} is out of range", record->path));
      auto file = TRY(RestoredFile::create(staging, record->path));
      TRY(file.write(std::span<const std::uint8_t>(pack).subspan(record->offset, record->length)));
      TRY(file.close());
    }
  }
  return records.size();
}

std::string restore_staging_prefix(const fs::path& destination) {
  return fmt::format(".{}.corvane-restore-{}-", destination.filename().string(), ::getpid());
}

ErrorOr<Manifest> open_snapshot_manifest(SnapshotSource& source, const std::string& backup_id, const BackupKey& key) {
  auto sealed = TRY(source.read_manifest());
  auto manifest = decode_backup_manifest(sealed, backup_id, key);
  if (manifest || error_code(manifest.error()) != "wrongBackupKey") return manifest;
  // A manifest that does not open under a key that opens the snapshot's own
  // chunks is damaged; asking for another key would send the user astray.
  auto probe = source.some_chunk_id();
  if (probe && fetch_chunk(source.chunk_source(), *probe, key))
    return fail("corruptBackupManifest", "the backup manifest is damaged: the backup key opens the backup's data but not its manifest");
  return manifest;
}

ErrorOr<EncryptedBackupReport> restore_encrypted_backup(SnapshotSource& source, const fs::path& destination,
                                                        const std::string& backup_id, const BackupKey& key) {
  TRY(require_real_folder(destination));
  TRY(inspect_restore_destination(destination));
  auto manifest = TRY(open_snapshot_manifest(source, backup_id, key));

  auto name = destination.filename().string();
  auto parent = destination.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty() || !is_valid_utf8(name))
    return fail("invalid restore destination");

  std::optional<fs::path> staging;
  for (int attempt = 0; attempt < staging_attempts && !staging; ++attempt) {
    auto candidate = parent / fmt::format("{}{}", restore_staging_prefix(destination), staging_counter++);
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      staging = candidate;
    } else if (errno != EEXIST) {
      return fail("failed to create restore staging directory: " + system_error_text());
    }
  }
  if (!staging) return fail("failed to allocate a restore staging directory");
  StagingGuard guard(*staging);

  std::uint64_t restored = TRY(restore_manifest_files(*staging, source, key, manifest.backup_id, manifest.files));
  auto chunks = source.chunk_source();
  for (const auto& shard : manifest.shards) {
    auto plaintext = TRY(fetch_chunk(chunks, shard.id, key));
    auto records = TRY(parse_manifest_shard(plaintext, manifest.backup_id, shard));
    restored += TRY(restore_manifest_files(*staging, source, key, manifest.backup_id, records));
  }
  struct stat status {};
  if (::stat((*staging / ".zarn").c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return fail("backupNotFound::backup does not contain a .zarn directory");
  TRY(prepare_restore_destination(*staging, destination));
  guard.release();
  return EncryptedBackupReport{manifest.backup_id, 0, 0, restored};
}

}  // namespace corvane::encrypted_backup
