#pragma once
// Hashing and sealing chunks is the expensive part of a snapshot; it runs on
// worker threads, while everything whose order matters (the sink calls, the
// manifest builder, progress) runs on the snapshot run's thread in the order
// the chunks were submitted. The number of chunks in flight is capped, so
// memory stays bounded whatever the project holds.

#include "encrypted_backup/chunk_store.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::encrypted_backup {

// What a worker computed for one submitted piece of data.
struct HashedChunk {
  std::string id;                       // of the whole data
  std::optional<Bytes> sealed;          // when the sink takes chunks sealed in advance
  std::vector<std::string> member_ids;  // of the members' byte ranges (packed files)
};

class ChunkPipeline {
 public:
  using Done = std::function<ErrorOr<void>(std::shared_ptr<Bytes> data, HashedChunk& hashed)>;

  // `seal_in_advance`: workers also seal every chunk (for sinks that store
  // nearly every chunk they get).
  ChunkPipeline(const BackupKey& key, bool seal_in_advance);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Queues the data (members: byte ranges whose own IDs are wanted); `done`
  // runs later on this thread, in submission order. May run earlier entries'
  // `done` first to stay within the cap; their error is returned.
  ErrorOr<void> submit(std::shared_ptr<Bytes> data, std::vector<std::pair<std::size_t, std::size_t>> members,
                       Done done);
  // An entry without data, run in order with the others.
  ErrorOr<void> submit_action(std::function<ErrorOr<void>()> action);
  // Runs every queued entry.
  ErrorOr<void> drain();

 private:
  struct Entry {
    std::shared_ptr<Bytes> data;
    std::future<HashedChunk> hashed;
    Done done;
    std::function<ErrorOr<void>()> action;
  };
  ErrorOr<void> run_oldest();
  void worker_loop();

  BackupKey key_;
  bool seal_in_advance_;
  std::size_t cap_;
  std::deque<Entry> entries_;
  std::size_t chunks_in_flight_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<HashedChunk()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::encrypted_backup
