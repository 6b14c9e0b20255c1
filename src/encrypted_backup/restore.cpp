/*
 * Rebuilds a snapshot's files in a staging folder and swaps that folder in for an empty
 * destination. The destination is checked first, then the manifest is opened, and its own records
 * are written before those of its shards. The tree is flushed, renamed into place, and the parent
 * folder flushed after it. A failure before the rename removes the staging folder; one after it,
 * including a project that does not open, goes through withdraw_restored_tree, which tries to give
 * the destination back empty. Staging and withdrawal draw their folder names from one counter.
 */
#include "encrypted_backup/restore.hpp"

#include "base/errno_text.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "encrypted_backup/restore_jobs.hpp"
#include "encrypted_backup/shard_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// Atomic, so that restores on different threads draw different numbers.
std::atomic<std::uint64_t> staging_counter{0};

// Beside the destination, with the next number of the process-wide counter.
fs::path next_staging_path(const fs::path& destination) {
  return destination.parent_path() / fmt::format("{}{}", restore_staging_prefix(destination), staging_counter++);
}

// lstat does not follow links, so a symbolic link to a folder is refused here, while opendir in
// inspect_restore_destination would follow it.
ErrorOr<void> require_real_folder(const fs::path& destination) {
  struct stat status {};
  if (::lstat(destination.c_str(), &status) != 0)
    return fail(codes::invalid_restore_destination, "failed to inspect restore destination: " + base::errno_text());
  if (!S_ISDIR(status.st_mode)) return fail(codes::invalid_restore_destination, "restore destination must be a real directory");
  return {};
}

}  // namespace

ErrorOr<void> inspect_restore_destination(const fs::path& destination) {
  DIR* listing = ::opendir(destination.c_str());
  if (!listing) return fail_without_code("failed to inspect restore destination: " + base::errno_text());
  bool empty = true;
  // readdir returns null both at the end and on a failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Taken before closedir, which may change errno. A listing that breaks off counts as not empty,
  // since what it did not show is unknown.
  bool read_failed = errno != 0;
  ::closedir(listing);
  if (!empty || read_failed) return fail(codes::destination_not_empty, "restore destination must be an empty folder");
  return {};
}

ErrorOr<void> prepare_restore_destination(const fs::path& staging, const fs::path& destination) {
  TRY(inspect_restore_destination(destination));
  // rmdir removes only an empty folder, so a file that appeared after the inspection makes the
  // restore fail instead of being lost.
  if (::rmdir(destination.c_str()) != 0)
    return fail_without_code("failed to prepare empty restore destination: " + base::errno_text());
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    // Kept now, because the calls that bring the empty folder back and drop the staging tree may
    // overwrite errno.
    auto reason = base::errno_text();
    std::error_code ignored;
    fs::create_directories(destination, ignored);
    fs::remove_all(staging, ignored);
    return fail_without_code("failed to activate restored project: " + reason);
  }
  return {};
}

namespace {

// Moved aside under a staging name first, so that the destination never
// holds half a tree and a crash leaves a leftover the clean-up knows.
ErrorOr<void> withdraw_restored_tree(const fs::path& destination) {
  for (int attempt = 0; attempt < staging_attempts; ++attempt) {
    auto aside = next_staging_path(destination);
    struct stat status {};
    // A taken name is skipped, since rename would replace an empty folder that stands there.
    if (::lstat(aside.c_str(), &status) == 0) continue;
    // When the tree cannot be moved, the loop ends and the destination is emptied in place below.
    if (::rename(destination.c_str(), aside.c_str()) != 0) break;
    std::error_code ec;
    fs::remove_all(aside, ec);
    // Made after the removal: on a full disk even an empty folder needs room.
    if (::mkdir(destination.c_str(), 0777) != 0 && errno != EEXIST)
      return fail_without_code("failed to empty restore destination: " + base::errno_text());
    return {};
  }
  std::error_code ec;
  // Failed removals are passed over so that as much as possible goes; the inspection at the end
  // reports whatever stayed.
  for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  if (ec) return fail_without_code("failed to empty restore destination: " + ec.message());
  return inspect_restore_destination(destination);
}

// The restored tree reaches the disk before it takes the destination's
// place, and that rename after it, so that a restore that said done survives
// a power cut. One flush of the file system, once every file is written,
// costs a restore of thousands of small files far less than a flush of each.
ErrorOr<void> flush_to_disk(const fs::path& folder, bool whole_file_system) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail_without_code(base::errno_text());
  // syncfs covers the file contents of the whole tree; fsync on a folder is enough for the entry a
  // rename changed in it.
  int result = whole_file_system ? ::syncfs(fd.get()) : ::fsync(fd.get());
  if (result != 0) return fail_without_code(base::errno_text());
  return {};
}

// The files whole of all the manifest and its shards name, told one at a
// time whichever worker finished them.
class FileCount {
 public:
  // The shards' counts stand in the manifest, so the total is known before a shard is read: 3
  // files of its own and shards of 1000 and 500 make 1503.
  FileCount(const SnapshotProgress& progress, const Manifest& manifest) : progress_(progress) {
    total_ = manifest.files.size();
    for (const auto& shard : manifest.shards) total_ += shard.count;
  }
  void add(std::uint64_t files) {
    if (!progress_) return;
    // Held during the callback too, so that calls do not overlap and the count never falls. The
    // callback must not call add again, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    // Capped at the total: 9 of 10 plus 3 is told as 10.
    done_ = std::min(total_, done_ + files);
    progress_(done_, total_);
  }

 private:
  // A reference, so the caller's callback must outlive the count.
  const SnapshotProgress& progress_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

ErrorOr<RegisteredProject> open_restored_project(ZarnClient& client, const fs::path& destination) {
  auto project = reopen_project(client, destination.string());
  if (project) return project;
  remove_open_project(client, destination.string());
  // The error of the failed opening is the one returned; a failed withdrawal only adds to its
  // text.
  if (auto withdrawn = withdraw_restored_tree(destination); !withdrawn)
    return fail(project.error().followed_by(fmt::format(" (the folder {} could not be given back empty: {})",
                                                        destination.string(), withdrawn.error())));
  return fail(std::move(project).error());
}

ErrorOr<std::uint64_t> restore_manifest_files(const fs::path& staging, SnapshotSource& source, const BackupKey& key,
                                              const std::string& backup_id, const std::vector<FileRecord>& records,
                                              const FilesFinished& finished) {
  // The jobs point into `records`, which must therefore stay in place until they have run. A
  // failure met in planning comes as a job and is returned from here.
  TRY(run_restore_jobs(staging, source, key, plan_restore_jobs(source, key, backup_id, records), finished));
  return records.size();
}

std::string restore_staging_prefix(const fs::path& destination) {
  // For "/data/proj" in process 42 this gives ".proj.corvane-restore-42-", and the counter's
  // number follows it.
  return fmt::format(".{}.corvane-restore-{}-", destination.filename().string(), ::getpid());
}

std::unexpected<Error> damaged_manifest_error() {
  return fail(codes::corrupt_backup_manifest, "the backup manifest is damaged: the backup key opens the backup's data but not its manifest");
}

ErrorOr<Manifest> open_snapshot_manifest(SnapshotSource& source, const std::string& backup_id, const BackupKey& key) {
  auto sealed = TRY(source.read_manifest());
  auto manifest = decode_backup_manifest(sealed, backup_id, key);
  // Only the wrong-key answer is in doubt; success and other failures go back unchanged.
  if (manifest || !has_code(manifest.error(), codes::wrong_backup_key)) return manifest;
  // A manifest that does not open under a key that opens the snapshot's own
  // chunks is damaged; asking for another key would send the user astray.
  auto probe = source.some_chunk_id();
  // With no chunk to try, or one that does not open either, the wrong-key answer stands.
  if (probe && fetch_chunk(source.chunk_source(), *probe, key)) return damaged_manifest_error();
  return manifest;
}

ErrorOr<EncryptedBackupReport> restore_encrypted_backup(SnapshotSource& source, const fs::path& destination,
                                                        const std::string& backup_id, const BackupKey& key,
                                                        const SnapshotProgress& progress) {
  // Both checks come before anything is read from the source; prepare_restore_destination inspects
  // again, as the folder may have filled meanwhile.
  TRY(require_real_folder(destination));
  TRY(inspect_restore_destination(destination));
  auto manifest = TRY(open_snapshot_manifest(source, backup_id, key));

  auto name = destination.filename().string();
  auto parent = destination.parent_path();
  // The staging name and place come from these two parts. "/data/proj/" has an empty file name and
  // itself as parent, which would put staging inside the destination.
  if (name.empty() || name == "." || name == ".." || parent.empty() || !base::is_valid_utf8(name))
    return fail_without_code("invalid restore destination");

  std::optional<fs::path> staging;
  for (int attempt = 0; attempt < staging_attempts && !staging; ++attempt) {
    auto candidate = next_staging_path(destination);
    // mkdir tests and claims the name in one step: EEXIST moves on to the next number, any other
    // error ends the restore.
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      staging = candidate;
    } else if (errno != EEXIST) {
      return fail_without_code("failed to create restore staging directory: " + base::errno_text());
    }
  }
  if (!staging) return fail_without_code("failed to allocate a restore staging directory");
  // The staging folder goes unless the restore got it into place.
  base::ScopeExit guard([&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  });

  FileCount count(progress, manifest);
  FilesFinished finished;
  // Without a progress callback `finished` stays empty, and the jobs skip the call.
  if (progress) finished = [&](std::uint64_t files) { count.add(files); };
  // Tells the total, with nothing done yet, before the first file.
  count.add(0);
  std::uint64_t restored = TRY(restore_manifest_files(*staging, source, key, manifest.backup_id, manifest.files, finished));
  auto chunks = source.chunk_source();
  // One shard at a time, so that only its records are held in memory beside the manifest.
  for (const auto& shard : manifest.shards) {
    auto plaintext = TRY(fetch_chunk(chunks, shard.id, key));
    auto records = TRY(parse_manifest_shard(plaintext, manifest.backup_id, shard));
    restored += TRY(restore_manifest_files(*staging, source, key, manifest.backup_id, records, finished));
  }
  struct stat status {};
  // Checked on the written tree while the destination is still untouched.
  if (::stat((*staging / ".zarn").c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return fail(codes::backup_not_found, "backup does not contain a .zarn directory");
  if (auto flushed = flush_to_disk(*staging, true); !flushed)
    return fail_without_code("failed to restore file: " + flushed.error().text());
  TRY(prepare_restore_destination(*staging, destination));
  // The staging name is gone after the rename, so from here on a failure has to be undone at the
  // destination.
  guard.release();
  if (auto flushed = flush_to_disk(parent, false); !flushed) {
    auto withdrawn = withdraw_restored_tree(destination);
    return fail_without_code("failed to activate restored project: " + flushed.error().text() +
                (withdrawn ? "" : fmt::format(" (the folder {} could not be given back empty: {})", destination.string(),
                                              withdrawn.error())));
  }
  // The zeros are the encrypted and reused chunk counts, which a restore does not add to.
  return EncryptedBackupReport{manifest.backup_id, 0, 0, restored};
}

}  // namespace corvane::encrypted_backup
