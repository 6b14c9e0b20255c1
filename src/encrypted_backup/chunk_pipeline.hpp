#pragma once
// Reading, hashing and sealing chunks is the expensive part of a snapshot;
// it runs on worker threads, while everything whose order matters (the sink calls, the
// manifest builder, progress) runs on the snapshot run's thread in the order
// the chunks were submitted. The bytes in flight (data, and its sealed form
// when sealed in advance) are capped, so memory stays bounded whatever the
// project holds.

#include "base/channel.hpp"
#include "base/run_workers.hpp"
#include "encrypted_backup/chunk_store.hpp"

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::encrypted_backup {

// What a worker computed for one submitted piece of data.
struct HashedChunk {
  std::string id;                       // of the whole data
  std::optional<Bytes> sealed;          // when the sink takes chunks sealed in advance
  std::string sealed_digest;            // of `sealed`, when the sink wants it
  std::vector<std::string> member_ids;  // of the members' byte ranges (packed files)
};

// The memory a snapshot run may give its chunks in flight, less what its
// list of files takes, so that the whole stays the same from a few files to
// several hundred thousand: a project of very many small files is paced by
// opening them, not by the cipher, and keeps two packs in flight, one read
// (on several threads) while the other is sealed. Five chunks in flight keep
// the workers of a project of large files as busy as eight did.
inline constexpr std::size_t pipeline_memory_budget = 40 * 1024 * 1024;
inline constexpr std::size_t pipeline_min_bytes_in_flight = 2 * (max_chunk_plaintext + max_sealed_chunk);
std::size_t pipeline_bytes_for(std::size_t list_bytes);

class ChunkPipeline {
 public:
  using Done = std::function<ErrorOr<void>(std::shared_ptr<Bytes> data, HashedChunk& hashed)>;
  // Puts the bytes into the data on the worker, before they are hashed (a
  // read of the file); a failure takes the place of `done`, in order.
  using Fill = std::function<ErrorOr<void>(Bytes& data)>;

  // `seal_in_advance`: workers also seal every chunk (for sinks that store
  // nearly every chunk they get), and `digest_sealed`: hash the sealed form.
  ChunkPipeline(const BackupKey& key, bool seal_in_advance, bool digest_sealed = false);
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Queues the data (members: byte ranges whose own IDs are wanted); `done`
  // runs later on this thread, in submission order. May run earlier entries'
  // `done` first to stay within the cap; their error is returned. With a
  // `fill`, the data must already have the size the fill gives it.
  ErrorOr<void> submit(std::shared_ptr<Bytes> data, std::vector<std::pair<std::size_t, std::size_t>> members,
                       Done done, Fill fill = {});
  // An entry without data, run in order with the others.
  ErrorOr<void> submit_action(std::function<ErrorOr<void>()> action);
  // Runs every queued entry, then lets the buffers kept for reuse go.
  ErrorOr<void> drain();
  // The cap of the bytes in flight (the buffers of the data, and of its
  // sealed form when sealed in advance); at least one chunk is always let
  // through.
  void set_bytes_in_flight(std::size_t cap) { bytes_cap_ = cap; }
  // A buffer for the next submitted data: one an earlier chunk is done with
  // when there is one (size and bytes left over), so that chunk after chunk
  // costs no allocation, page faults or zero fill.
  std::shared_ptr<Bytes> take_buffer();

 private:
  struct Entry {
    std::shared_ptr<Bytes> data;
    std::future<ErrorOr<HashedChunk>> hashed;
    Done done;
    std::function<ErrorOr<void>()> action;
    std::size_t bytes = 0;
  };
  // What the entry's buffers hold, not what its data fills: a buffer that
  // once held a whole chunk keeps those pages.
  std::size_t cost(const Bytes& data) const {
    return seal_in_advance_ ? data.capacity() + max_sealed_chunk : data.capacity();
  }
  ErrorOr<void> run_oldest();
  void worker_loop();
  // A throw inside a task comes back from its future; here it is a failure.
  static ErrorOr<HashedChunk> hashed_of(Entry& entry);
  Bytes take_sealed_buffer();

  BackupKey key_;
  bool seal_in_advance_;
  bool digest_sealed_;
  std::size_t cap_;
  std::deque<Entry> entries_;
  std::size_t chunks_in_flight_ = 0;
  std::size_t bytes_in_flight_ = 0;
  std::size_t bytes_cap_ = pipeline_memory_budget;
  std::vector<Bytes> free_data_;  // the run's thread only

  std::mutex mutex_;  // of `free_sealed_`
  std::vector<Bytes> free_sealed_;
  // The workers take tasks until this run's sender goes, the last ones too.
  base::Channel<std::packaged_task<ErrorOr<HashedChunk>()>> tasks_;
  std::optional<base::Channel<std::packaged_task<ErrorOr<HashedChunk>()>>::Sender> submitter_;
  base::WorkerThreads workers_;
};

}  // namespace corvane::encrypted_backup
