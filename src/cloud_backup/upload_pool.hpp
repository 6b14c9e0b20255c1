#pragma once
// The upload pool of one backup run: chunk jobs taken in list order through
// one shared index by at most `concurrency` threads, every item's messages
// collected (and reported) on the calling thread, and the manifest sent
// alone afterwards, only when every chunk job succeeded.

#include "cloud_backup/hub.hpp"
#include "cloud_backup/retries.hpp"
#include "cloud_store/cloud_layout.hpp"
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
};

// One object: "current" replaces the slot's manifest, any other name is a
// chunk stored beside whatever the prefix folder holds. Retries follow the
// back-off list on the layout's clock; `on_retry` runs before each wait.
ErrorOr<std::uint64_t> upload_object_with_retry(const UploadContext& context, const std::string& name,
                                                std::span<const std::uint8_t> bytes,
                                                std::span<const std::chrono::milliseconds> backoff,
                                                const std::function<void()>& on_retry);

// One chunk job: its file read whole ("failed to read encrypted chunk: …",
// no attempt made), then sent with retries.
ErrorOr<std::uint64_t> send_chunk_job(const UploadContext& context, const TransferJob& job,
                                      std::span<const std::chrono::milliseconds> backoff,
                                      const std::function<void()>& on_retry);

// Chunk objects in the order they finished, then the manifest. The manifest
// is sent only when `before_manifest` (asked after the chunks) succeeds.
ErrorOr<std::vector<UploadedObject>> run_transfer_workers(const std::vector<TransferJob>& jobs,
                                                          const TransferJob& manifest_job, std::uint64_t concurrency,
                                                          const TransferOptions& options,
                                                          const UploadContext& context, TransferTally& tally,
                                                          const std::function<ErrorOr<void>()>& before_manifest);

std::uint64_t uploaded_chunk_bytes(const std::vector<UploadedObject>& uploaded);

}  // namespace corvane::cloud_backup
