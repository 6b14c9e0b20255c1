#pragma once
// The downloads of a cloud restore. The pools fetch a list of stored objects
// (manifest shards and chunk lists, named by their keyed IDs) into a
// snapshot folder's "chunks" folder on a few worker threads that all end
// before the pool answers. The chunks themselves are not stored on the way:
// the rebuild reads them through `CloudChunkSource` straight into the
// restored files. Every object is opened and checked against its ID as it
// arrives; when a copy fails that check, the other stored copies of the same
// name are tried, best first, so that a damaged duplicate never hides a good
// one.

#include "backup_key/backup_crypto.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_store.hpp"
#include "cloud_store/throttle.hpp"
#include "core/error.hpp"
#include "encrypted_backup/snapshot_source.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace corvane::cloud_backup {

struct DownloadJob {
  std::string name;  // 64 lower-case hex digits
  std::filesystem::path path;
};

// What every worker of a pool shares, read-only apart from the throttle.
struct DownloadContext {
  CloudStore& store;
  const ChunkLocations& locations;  // every job's stored copies, best first
  TransferThrottle& throttle;
  const BackupKey& key;
  std::span<const std::chrono::milliseconds> backoff;
  CloudClock& clock;  // sleeps between attempts
  // What the objects are, for the text of one that is missing.
  std::string_view kind = "chunk";
};

struct PoolTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// min(jobs, max(concurrency, 1)) workers; the first failure stops them
// after the jobs in progress and is the answer. With a tally, every report
// ("downloading", "retrying", "downloaded", "failed") goes through it.
ErrorOr<PoolTotals> spawn_restore_workers(std::span<const DownloadJob> jobs, std::size_t concurrency,
                                          const DownloadContext& context, TransferTally* tally = nullptr);

// The bytes as the file's whole content; the system's error text alone.
ErrorOr<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// One object: each stored copy in turn until one downloads (attempts as the
// back-off list allows) and opens under the key. When none does, the first
// copy's error; when every copy was gone since the listing (deleted under the
// restore), "missingBackupChunk::…" naming the object. The bytes are written
// to the job's path.
ErrorOr<std::uint64_t> download_verified_object(const DownloadJob& job, const DownloadContext& context,
                                                const std::function<void()>& on_retry);

// Told of every chunk download: "downloading", "retrying", "downloaded"
// (with its byte count) or "failed"; called from the rebuild's workers, one
// call at a time.
using DownloadReporter = std::function<void(const std::string& id, std::string_view status, std::uint64_t bytes)>;

// A snapshot folder holding the manifest, shards and chunk lists, whose
// chunks are downloaded as the rebuild asks for them. Each of the rebuild's
// workers downloads the chunk it is on into its own buffer, opens it there
// and writes it into its files; at most `concurrency` downloads run at once,
// and the other workers meanwhile open and write what they fetched. A
// worker's buffer is thus the one place a chunk waits between its download
// and its writes, and memory stays at a chunk per worker, however large the
// backup. The rebuild reads each chunk once per group of records; a chunk
// that several groups (manifest shards) hold, named in `kept`, is stored in
// the folder as it arrives and read from there the next time.
class CloudChunkSource final : public encrypted_backup::SnapshotSource {
 public:
  CloudChunkSource(const DownloadContext& context, std::filesystem::path folder, std::size_t concurrency,
                   std::set<std::string> kept, DownloadReporter reporter);

  ErrorOr<Bytes> read(const std::string& id) override;
  ErrorOr<Bytes> read_manifest() override;
  ErrorOr<std::uint64_t> sealed_length(const std::string& id) override;
  // The downloads in flight and two more, which open and write what came
  // down meanwhile: each holds a chunk, so more would only cost memory.
  std::size_t restore_workers() const override { return concurrency_ + 2; }
  ErrorOr<std::span<const std::uint8_t>> open_into_prefix(const std::string& id, const BackupKey& key,
                                                          Bytes& buffer) override;

 private:
  bool stored(const std::string& id) const;
  std::optional<Error> failure();
  ErrorOr<std::span<const std::uint8_t>> download_into(const std::string& id, const std::vector<CloudEntry>& copies,
                                                       Bytes& buffer);
  void report(const std::string& id, std::string_view status, std::uint64_t bytes = 0);

  const DownloadContext& context_;
  encrypted_backup::DirectorySource folder_;
  std::filesystem::path chunks_;
  std::size_t concurrency_;
  std::counting_semaphore<8> downloads_;
  std::set<std::string> kept_;
  DownloadReporter reporter_;
  std::mutex report_mutex_;
  // After the first failed download the workers download nothing more: each
  // chunk they ask for answers that failure, so whichever of them the
  // rebuild reports, the text is the same.
  std::mutex failure_mutex_;
  std::optional<Error> failure_;
};

}  // namespace corvane::cloud_backup
