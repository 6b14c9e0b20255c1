#pragma once
// Fetching, checking and writing chunks is all of a restore's time; all
// three run on worker threads, several files at once, every chunk of a file
// written at its own place by one positioned write, so that no thread waits
// for another's file and no plaintext is held past its write. The jobs are
// listed in record order, and the first failure in that order is the one
// reported, whichever worker met it first.

#include "base/unique_fd.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/snapshot_source.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::encrypted_backup {

// A restored file of one or more chunks: created by whichever of its jobs
// runs first, closed by the last one done.
struct RestoredFileState {
  explicit RestoredFileState(const FileRecord& file_record, std::size_t jobs) : record(file_record), jobs_left(jobs) {}
  const FileRecord& record;
  std::atomic<std::size_t> jobs_left;
  std::mutex mutex;
  base::UniqueFd fd;
  bool created = false;
  std::optional<Error> open_error;
};

// Where one chunk's plaintext goes besides its job's own place.
struct ChunkPlacement {
  std::shared_ptr<RestoredFileState> file;
  std::uint64_t offset = 0;
};

struct RestoreJob {
  enum class Kind { chunk, pack, empty_file, failure };
  Kind kind = Kind::failure;
  std::string id;            // chunk: the chunk; pack: the pack chunk
  std::uint64_t offset = 0;  // chunk: where its plaintext goes in the file
  std::uint64_t length = 0;  // chunk: its plaintext length, from its sealed length
  std::shared_ptr<RestoredFileState> file;  // chunk, empty file
  // chunk: the same chunk's other places, in later files or later in this
  // one, so that a chunk is read once however many places hold it
  std::vector<ChunkPlacement> copies;
  std::vector<const FileRecord*> members;   // pack
  std::optional<Error> error;               // failure: met while listing the jobs
};

// The jobs of these records, in record order and then the packs by ID, one
// job per chunk ID (at its first place); a failure met while listing is the
// last job. Chunk lists are read here.
std::vector<RestoreJob> plan_restore_jobs(SnapshotSource& source, const BackupKey& key,
                                          const std::string& backup_id,
                                          const std::vector<FileRecord>& records);

// Told how many more files are whole, from whichever worker finished them.
using FilesFinished = std::function<void(std::uint64_t files)>;

// Runs every job (the source must allow reads from several threads at once).
ErrorOr<void> run_restore_jobs(const std::filesystem::path& staging, SnapshotSource& source, const BackupKey& key,
                               const std::vector<RestoreJob>& jobs, const FilesFinished& finished = {});

}  // namespace corvane::encrypted_backup
