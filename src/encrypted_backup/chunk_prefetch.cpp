/*
 * Fetches a known list of chunks on worker threads and hands the results over in list order.
 * Workers claim indexes from `next_fetch_` and fill the matching slots, while next() empties them
 * at `next_taken_`; one mutex guards both positions and the slots.
 */
#include "encrypted_backup/chunk_prefetch.hpp"

#include <algorithm>

namespace corvane::encrypted_backup {

ChunkPrefetch::ChunkPrefetch(SnapshotSource& source, const BackupKey& key, std::vector<std::string> ids)
    : source_(source.chunk_source()), key_(key), ids_(std::move(ids)), results_(ids_.size()) {
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, ids_.size());
  // With 8 threads the window is 16: indexes 0 to 15 may be claimed before the first is taken.
  window_ = 2 * std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ChunkPrefetch::~ChunkPrefetch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ChunkPrefetch::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return stopping_ || next_fetch_ == ids_.size() || next_fetch_ < next_taken_ + window_;
    });
    if (stopping_ || next_fetch_ == ids_.size()) return;
    std::size_t index = next_fetch_++;
    // Fetching runs unlocked, so workers overlap and may finish out of order.
    lock.unlock();
    auto fetched = fetch_chunk(source_, ids_[index], key_);
    lock.lock();
    results_[index] = std::move(fetched);
    changed_.notify_all();
  }
}

ErrorOr<Bytes> ChunkPrefetch::next() {
  std::unique_lock lock(mutex_);
  std::size_t index = next_taken_;
  if (index >= ids_.size()) return fail("prefetch read past its list");
  changed_.wait(lock, [&] { return results_[index].has_value(); });
  auto result = std::move(*results_[index]);
  // Frees the slot; advancing `next_taken_` then lets a waiting worker claim another index.
  results_[index].reset();
  ++next_taken_;
  changed_.notify_all();
  return result;
}

}  // namespace corvane::encrypted_backup
