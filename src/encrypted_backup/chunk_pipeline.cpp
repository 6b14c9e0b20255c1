#include "encrypted_backup/chunk_pipeline.hpp"

#include <algorithm>

namespace corvane::encrypted_backup {

ChunkPipeline::ChunkPipeline(const BackupKey& key, bool seal_in_advance)
    : key_(key), seal_in_advance_(seal_in_advance) {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cap_ = std::min<std::size_t>(2 * cores, 16);
  std::size_t threads = std::min<std::size_t>(cores, 8);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ChunkPipeline::~ChunkPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ChunkPipeline::worker_loop() {
  for (;;) {
    std::packaged_task<HashedChunk()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

ErrorOr<void> ChunkPipeline::submit(std::shared_ptr<Bytes> data,
                                    std::vector<std::pair<std::size_t, std::size_t>> members, Done done) {
  while (chunks_in_flight_ >= cap_) TRY(run_oldest());
  std::packaged_task<HashedChunk()> task([data, members = std::move(members), this] {
    HashedChunk hashed;
    hashed.id = chunk_id(key_, *data);
    if (seal_in_advance_) {
      auto sealed = seal(*data, key_);
      if (sealed) hashed.sealed = std::move(*sealed);  // a failure is met again by the sink itself
    }
    for (auto [offset, length] : members)
      hashed.member_ids.push_back(chunk_id(key_, std::span<const std::uint8_t>(*data).subspan(offset, length)));
    return hashed;
  });
  Entry entry;
  entry.data = std::move(data);
  entry.hashed = task.get_future();
  entry.done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  entries_.push_back(std::move(entry));
  ++chunks_in_flight_;
  return {};
}

ErrorOr<void> ChunkPipeline::submit_action(std::function<ErrorOr<void>()> action) {
  if (entries_.empty()) return action();
  Entry entry;
  entry.action = std::move(action);
  entries_.push_back(std::move(entry));
  return {};
}

ErrorOr<void> ChunkPipeline::run_oldest() {
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  if (entry.action) return entry.action();
  --chunks_in_flight_;
  auto hashed = entry.hashed.get();
  return entry.done(std::move(entry.data), hashed);
}

ErrorOr<void> ChunkPipeline::drain() {
  while (!entries_.empty()) TRY(run_oldest());
  return {};
}

}  // namespace corvane::encrypted_backup
