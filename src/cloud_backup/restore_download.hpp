#pragma once
// The download pools of a cloud restore: each pool fetches a list of stored
// objects (manifest shards, chunk lists or chunks, all named by their keyed
// IDs) into a snapshot folder's "chunks" folder on a few worker threads that
// all end before the pool answers. Every object is opened and checked
// against its ID as it arrives; when a copy fails that check, the other
// stored copies of the same name are tried, best first, so that a damaged
// duplicate never hides a good one.

#include "backup_key/backup_crypto.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_store.hpp"
#include "cloud_store/throttle.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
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
// back-off list allows) and opens under the key; the first copy's error when
// none does. The bytes are written to the job's path.
ErrorOr<std::uint64_t> download_verified_object(const DownloadJob& job, const DownloadContext& context,
                                                const std::function<void()>& on_retry);

}  // namespace corvane::cloud_backup
