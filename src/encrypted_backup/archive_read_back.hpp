#pragma once
// Reading the archive's entries back: the data of one entry hashed as it is
// in the file, and the queue that does it for every entry while the writer
// is still writing the later ones.

#include "base/channel.hpp"
#include "base/run_workers.hpp"
#include "encrypted_backup/archive_writer.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::encrypted_backup {

struct ReadBack {
  std::uint64_t count = 0;
  std::string digest;
  std::optional<std::string> error;  // a read that failed
};

// `size` bytes from `offset`, or as many as the file has there.
ReadBack read_back_range(int fd, std::uint64_t offset, std::uint64_t size);

// Reads back what the writer wrote on its own threads, the bytes in flight
// being only what those threads read at a time. A file that is not open for
// reading, or a read that fails, leaves the entry to the final check.
class ReadBackQueue {
 public:
  explicit ReadBackQueue(int fd);
  ~ReadBackQueue();
  ReadBackQueue(const ReadBackQueue&) = delete;
  ReadBackQueue& operator=(const ReadBackQueue&) = delete;

  void add(const std::string& name, std::uint64_t data_offset, std::uint64_t length);
  // Waits for every added entry; the entries read back whole, by name.
  std::map<std::string, EarlyReadBack> finish();

 private:
  struct Pending {
    std::string name;
    std::uint64_t data_offset = 0;
    std::uint64_t length = 0;
  };
  void work();

  int fd_;
  std::mutex mutex_;  // of `done_`
  std::map<std::string, EarlyReadBack> done_;
  base::Channel<Pending> pending_;
  std::optional<base::Channel<Pending>::Sender> adder_;
  // None when the file is not open for reading; a thread refused leaves
  // fewer, whose entries are all left to the final check.
  std::optional<base::WorkerThreads> threads_;
};

}  // namespace corvane::encrypted_backup
