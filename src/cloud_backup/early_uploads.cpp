/*
 * Sends finished chunk files to the target while the snapshot is still being built. Chunks can be
 * queued before the workers exist; each worker takes one, skips it if this run has sent it or the
 * target holds a usable copy, and otherwise sends it and records the bytes sent. An error, a
 * cancellation or a lost lock closes the queue for all workers instead of being reported. The
 * record is handed out without the mutex, so it must be read only after stop().
 */
#include "cloud_backup/early_uploads.hpp"

#include "cloud_backup/retries.hpp"
#include "cloud_backup/upload_pool.hpp"
#include "cloud_backup/upload_references.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/throttle.hpp"

#include <algorithm>

namespace corvane::cloud_backup {

EarlyUploads::EarlyUploads(std::uint64_t concurrency, std::uint32_t limit_mbps, std::set<std::string> broken_copies)
    : concurrency_(std::max<std::uint64_t>(concurrency, 1)),
      limit_mbps_(limit_mbps),
      broken_copies_(std::move(broken_copies)) {}

EarlyUploads::~EarlyUploads() { stop(); }

void EarlyUploads::add(const std::string& id, const std::filesystem::path& file) { adder_.send({id, file}); }

// The workers capture both references, so layout and hold must stay alive until stop() returns.
void EarlyUploads::start(const CloudLayout& layout, const CloudLockHold& hold) {
  std::lock_guard guard(mutex_);
  if (workers_ || stopped_) return;
  throttle_ = std::make_unique<TransferThrottle>(limit_mbps_ * bytes_per_second_per_mbps, layout.clock());
  // A refused thread or a worker that threw leaves fewer workers: the pool
  // sends whatever they did not.
  workers_ = std::make_unique<base::WorkerThreads>(concurrency_, [this, &layout, &hold] { work(layout, hold); });
}

void EarlyUploads::stop() {
  std::unique_ptr<base::WorkerThreads> workers;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    // Taken out under the mutex but destroyed outside it: workers lock the same mutex, so waiting
    // for them while holding it could deadlock.
    workers = std::move(workers_);
  }
  queue_.close();
  workers.reset();
}

void EarlyUploads::halt() { queue_.close(); }

ErrorOr<bool> EarlyUploads::stored(const CloudLayout& layout, const std::string& id, std::uint64_t size) {
  std::string prefix = TRY(chunk_shard_prefix(id));
  std::promise<ErrorOr<std::vector<CloudEntry>>> mine;
  std::shared_future<ErrorOr<std::vector<CloudEntry>>> listing;
  bool first = false;
  {
    std::lock_guard guard(mutex_);
    auto [at, inserted] = listings_.try_emplace(prefix, mine.get_future().share());
    listing = at->second;
    first = inserted;
  }
  // The worker that inserted the prefix lists the folder, and others needing that prefix wait on
  // the same result, even a failure.
  if (first) {
    // Made (and settled against other makers) once, before anything goes in.
    mine.set_value([&]() -> ErrorOr<std::vector<CloudEntry>> {
      TRY(prepare_chunk_folders(layout, std::span<const std::string>(&id, 1)));
      return list_folder_at_path(layout, cloud_path_push(chunks_folder_path(layout.key_id()), prefix));
    }());
  }
  const auto& entries = listing.get();
  if (!entries) return fail(entries.error());
  // A copy known to be broken does not count as stored, so its chunk is sent again.
  return std::any_of(entries->begin(), entries->end(), [&](const CloudEntry& entry) {
    return entry.name == id && chunk_entry_present(entry, size) && !broken_copies_.contains(entry.handle);
  });
}

bool EarlyUploads::sent_already(const std::string& id) {
  std::lock_guard guard(mutex_);
  return sent_.contains(id);
}

void EarlyUploads::work(const CloudLayout& layout, const CloudLockHold& hold) {
  const TransferOptions options = default_transfer_options();
  CloudPath no_slot;  // chunks only: no "current" goes early
  UploadContext context{*throttle_, layout, no_slot, &hold};
  while (auto next = queue_.receive()) {
    if (options.cancel_flag.load(std::memory_order_acquire) || !hold.holds()) return halt();
    if (sent_already(next->id)) continue;
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(next->file, ec);
    if (ec) return halt();
    auto present = stored(layout, next->id, size);
    if (!present) return halt();
    if (*present) continue;
    auto sent = send_chunk_job(context, TransferJob{next->id, next->file}, options.backoff, {});
    if (!sent) return halt();
    std::lock_guard guard(mutex_);
    sent_[next->id] = *sent;
  }
}

}  // namespace corvane::cloud_backup
