#include "encrypted_backup/chunk_pipeline.hpp"

#include "base/sha256_hex.hpp"
#include "encrypted_backup/chunk_verify.hpp"

#include <algorithm>
#include <thread>

namespace corvane::encrypted_backup {

std::size_t pipeline_bytes_for(std::size_t list_bytes) {
  return std::max(pipeline_memory_budget - std::min(list_bytes, pipeline_memory_budget), pipeline_min_bytes_in_flight);
}

namespace {

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

ChunkPipeline::ChunkPipeline(const BackupKey& key, bool seal_in_advance, bool digest_sealed)
    : key_(key),
      seal_in_advance_(seal_in_advance),
      digest_sealed_(digest_sealed),
      cap_(std::min<std::size_t>(2 * cores(), 16)),
      submitter_(tasks_.sender()),
      workers_(std::min<std::size_t>(cores(), 8), [this] { worker_loop(); }) {}

ChunkPipeline::~ChunkPipeline() {
  submitter_.reset();
  workers_.join();
}

void ChunkPipeline::worker_loop() {
  while (auto task = tasks_.receive()) (*task)();
}

ErrorOr<HashedChunk> ChunkPipeline::hashed_of(Entry& entry) {
  try {
    return entry.hashed.get();
  } catch (const std::exception& thrown) {
    return fail_without_code(fmt::format("worker failed: {}", thrown.what()));
  } catch (...) {
    return fail_without_code("worker failed");
  }
}

ErrorOr<void> ChunkPipeline::submit(std::shared_ptr<Bytes> data,
                                    std::vector<std::pair<std::size_t, std::size_t>> members, Done done,
                                    Fill fill) {
  // Without the workers no task would ever run.
  if (auto failed = workers_.failure()) return fail(Error::from_text(*failed));
  while (chunks_in_flight_ >= cap_ || (chunks_in_flight_ > 0 && bytes_in_flight_ + cost(*data) > bytes_cap_))
    TRY(run_oldest());
  // The entry keeps the data alive until the task has run.
  std::packaged_task<ErrorOr<HashedChunk>()> task([data = data.get(), members = std::move(members),
                                                   fill = std::move(fill), this]() -> ErrorOr<HashedChunk> {
    if (fill) TRY(fill(*data));
    HashedChunk hashed;
    hashed.id = chunk_id(key_, *data);
    if (seal_in_advance_) {
      Bytes sealed = take_sealed_buffer();
      if (seal(*data, key_, sealed)) {  // a failure is met again by the sink itself
        if (digest_sealed_) hashed.sealed_digest = base::sha256_hex(sealed);
        hashed.sealed = std::move(sealed);
      }
    }
    for (auto [offset, length] : members)
      hashed.member_ids.push_back(chunk_id(key_, std::span<const std::uint8_t>(*data).subspan(offset, length)));
    return hashed;
  });
  Entry entry;
  entry.data = std::move(data);
  entry.hashed = task.get_future();
  entry.done = std::move(done);
  tasks_.send(std::move(task));
  entry.bytes = cost(*entry.data);
  bytes_in_flight_ += entry.bytes;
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
  bytes_in_flight_ -= entry.bytes;
  auto hashed = hashed_of(entry);
  auto done = hashed ? entry.done(entry.data, *hashed) : ErrorOr<void>(std::unexpected(hashed.error()));
  if (hashed && hashed->sealed && hashed->sealed->capacity() > 0) {
    std::lock_guard lock(mutex_);
    free_sealed_.push_back(std::move(*hashed->sealed));
  }
  if (entry.data.use_count() == 1) free_data_.push_back(std::move(*entry.data));
  return done;
}

// Every buffer is made at the largest size a chunk can take and kept for the
// whole run: buffers of varying sizes, freed and made again on several
// threads' heaps, left the process holding about twice the bytes in flight.
// Made once at full size, a buffer is never moved or grown.
std::shared_ptr<Bytes> ChunkPipeline::take_buffer() {
  if (free_data_.empty()) {
    auto buffer = std::make_shared<Bytes>();
    buffer->reserve(max_chunk_plaintext);
    return buffer;
  }
  auto buffer = std::make_shared<Bytes>(std::move(free_data_.back()));
  free_data_.pop_back();
  return buffer;
}

Bytes ChunkPipeline::take_sealed_buffer() {
  {
    std::lock_guard lock(mutex_);
    if (!free_sealed_.empty()) {
      Bytes buffer = std::move(free_sealed_.back());
      free_sealed_.pop_back();
      return buffer;
    }
  }
  Bytes made;
  made.reserve(max_sealed_chunk);
  return made;
}

ErrorOr<void> ChunkPipeline::drain() {
  while (!entries_.empty()) TRY(run_oldest());
  // The run's manifest is formed next, beside whatever buffers are kept.
  std::vector<Bytes>().swap(free_data_);
  std::lock_guard lock(mutex_);
  std::vector<Bytes>().swap(free_sealed_);
  return {};
}

}  // namespace corvane::encrypted_backup
