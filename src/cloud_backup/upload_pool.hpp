#pragma once
// The upload pool of one backup run: chunk jobs taken in list order through
// one shared index by at most `concurrency` threads, every item's messages
// collected (and reported) on the calling thread; the manifest is sent alone
// afterwards, only when every chunk it references is on the target. Nothing
// is sent once the lock the run writes under no longer holds: no job and no
// attempt starts after that.

#include "cloud_backup/hub.hpp"
#include "cloud_backup/retries.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/throttle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace corvane::cloud_backup {

struct TransferJob {
  std::string name;  // a chunk ID, or "current"
  std::filesystem::path path;
};

struct UploadedObject {
  std::string name;
  std::uint64_t bytes = 0;
};

struct UploadContext {
  TransferThrottle& throttle;
  const CloudLayout& layout;
  const CloudPath& slot_folder;
  // The lock the objects go under; an attempt that would start once it no
  // longer holds fails with "cloudLockLost::…" instead.
  const CloudLockHold* hold = nullptr;
  // Told of each chunk the target took, whose work file is then gone; on
  // the sending thread.
  std::function<void(const std::string& id, std::uint64_t size)> on_stored = {};
};

// One object: "current" replaces the slot's manifest, any other name is a
// chunk stored beside whatever the prefix folder holds. Retries follow the
// back-off list on the layout's clock; `on_retry` runs before each wait.
ErrorOr<std::uint64_t> upload_object_with_retry(const UploadContext& context, const std::string& name,
                                                std::span<const std::uint8_t> bytes,
                                                std::span<const std::chrono::milliseconds> backoff,
                                                const std::function<void()>& on_retry);

// One chunk job: its file read whole ("failed to read encrypted chunk: …",
// no attempt made), then sent with retries; the file is removed once sent.
ErrorOr<std::uint64_t> send_chunk_job(const UploadContext& context, const TransferJob& job,
                                      std::span<const std::chrono::milliseconds> backoff,
                                      const std::function<void()>& on_retry);

// Chunk objects in the order they finished. A lost lock stops the hand-out
// at once and is the answer, whatever else failed.
ErrorOr<std::vector<UploadedObject>> run_transfer_workers(const std::vector<TransferJob>& jobs,
                                                          std::uint64_t concurrency, const TransferOptions& options,
                                                          const UploadContext& context, TransferTally& tally);

// The manifest, read whole ("failed to read encrypted manifest: …") and sent
// with retries on the calling thread.
ErrorOr<UploadedObject> send_manifest(const TransferJob& manifest_job, const TransferOptions& options,
                                      const UploadContext& context, TransferTally& tally);

std::uint64_t uploaded_chunk_bytes(const std::vector<UploadedObject>& uploaded);

}  // namespace corvane::cloud_backup
