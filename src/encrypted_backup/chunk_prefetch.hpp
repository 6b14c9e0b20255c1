#pragma once
// Fetching and checking chunks (a read, the cipher and the keyed hash) is
// most of a restore's time. A prefetch does it on worker threads for a list
// of chunk IDs known in advance, a bounded number ahead, while the restore
// takes the plaintexts, and meets their errors, one by one in list order.

#include "encrypted_backup/snapshot_source.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::encrypted_backup {

class ChunkPrefetch {
 public:
  // The source must allow reads from several threads at once (both sources do).
  ChunkPrefetch(SnapshotSource& source, const BackupKey& key, std::vector<std::string> ids);
  ~ChunkPrefetch();
  ChunkPrefetch(const ChunkPrefetch&) = delete;
  ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;

  // `fetch_chunk` of the next ID of the list.
  ErrorOr<Bytes> next();

 private:
  void worker_loop();

  ChunkSource source_;
  BackupKey key_;
  std::vector<std::string> ids_;
  std::size_t window_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<ErrorOr<Bytes>>> results_;
  std::size_t next_fetch_ = 0;
  std::size_t next_taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::encrypted_backup
