#pragma once
// Chunk objects sent while the snapshot is still being sealed: once the run
// holds its cloud lock, workers take the chunk files the build has finished,
// in the order it finished them, and send those the target lacks. The
// upload proper then finds them stored and counts them as sent by this run;
// whatever is left in the queue when the build ends goes with its pool. Only
// chunks go early: "current" is still written last, after every chunk.
//
// An early send that fails for good stops the early sending without a
// trace: the pool sends that chunk again and reports what happens to it.

#include "base/channel.hpp"
#include "base/run_workers.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/throttle.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane::cloud_backup {

// Chunk ID to the bytes sent.
using EarlySent = std::map<std::string, std::uint64_t>;

class EarlyUploads {
 public:
  EarlyUploads(std::uint64_t concurrency, std::uint32_t limit_mbps, std::set<std::string> broken_copies);
  ~EarlyUploads();
  EarlyUploads(const EarlyUploads&) = delete;
  EarlyUploads& operator=(const EarlyUploads&) = delete;

  // A chunk file the build has completed; any thread.
  void add(const std::string& id, const std::filesystem::path& file);
  // Starts the workers under the held lock; at most once.
  void start(const CloudLayout& layout, const CloudLockHold& hold);
  // No chunk is taken any more; the ones in hand are finished. Then `sent`.
  void stop();
  const EarlySent& sent() const { return sent_; }

 private:
  struct Queued {
    std::string id;
    std::filesystem::path file;
  };
  void work(const CloudLayout& layout, const CloudLockHold& hold);
  // Every worker stops taking chunks.
  void halt();
  // A chunk the build sealed again after its sent file was removed (the
  // same content twice) is not sent twice.
  bool sent_already(const std::string& id);
  // Whether the target holds a usable copy, from one listing per prefix
  // folder (made first when missing), shared by the workers.
  ErrorOr<bool> stored(const CloudLayout& layout, const std::string& id, std::uint64_t size);

  std::uint64_t concurrency_;
  std::uint32_t limit_mbps_;
  std::set<std::string> broken_copies_;
  std::unique_ptr<TransferThrottle> throttle_;  // one for all workers, made by `start`
  // Open until stopped or halted, however long the build keeps adding.
  base::Channel<Queued> queue_;
  base::Channel<Queued>::Sender adder_{queue_.sender()};
  std::mutex mutex_;
  bool stopped_ = false;
  EarlySent sent_;
  std::map<std::string, std::shared_future<ErrorOr<std::vector<CloudEntry>>>> listings_;
  std::unique_ptr<base::WorkerThreads> workers_;
};

}  // namespace corvane::cloud_backup
