// zarn: hashing the working files a scan must read on every core the run may use, while the scan
// takes each answer back in the order it handed the files over.
#pragma once
#include "worktree.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace zarn {

// The version of the working file `path`, hashed again while it does not hold still: `entry` comes
// in as what the file system said of it before, and goes out as what it said around the read that
// counted. False when no read counted (the file is then a change with no version known, read again
// by the next status) or it cannot be read; `warning` then says why when the read failed.
bool hash_held_still(const std::string& path, WorkingEntry& entry, std::string& warning);

// One step of a comparison in path order: a change line, or a working file, which may wait for
// its version.
struct ScanStep {
  std::string path;
  char kind = 0;      // the change line it makes ('A', 'M', 'D'), or none
  bool file = false;  // a working file the scan keeps, with `entry`
  bool hash = false;  // `entry` waits for its version, to compare with `tree_oid`
  WorkingEntry entry;
  git_oid tree_oid{};
  // Set by the hash.
  bool counted = false;
  std::string warning;
  std::exception_ptr failed;
};

// The steps in the order given. The first step that must be hashed starts the hashers, one per
// core the run may use beside its own thread; a run that hashes nothing starts none. At most a
// window of steps waits, whatever the size of the folder, and the run's own thread hashes the
// oldest waiting step itself rather than wait for it.
class HashAhead {
 public:
  HashAhead() = default;
  ~HashAhead();
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;

  bool idle() const { return steps_.empty(); }  // nothing waits: a step needs no queue
  // Queues a step; `done` gets the steps that are ready from the oldest on (all of them, with
  // `all`), each once, in order.
  void push(ScanStep step, const std::function<void(ScanStep&)>& done);
  void drain(const std::function<void(ScanStep&)>& done, bool all);

 private:
  enum class State : char { Ready, Waiting, Hashing };
  void start();
  void hasher();
  static void hash(ScanStep& step);

  std::mutex m_;
  std::condition_variable work_;  // a step to hash, or the end
  std::condition_variable hashed_;
  std::deque<ScanStep> steps_;  // the run's thread alone adds and removes them
  std::deque<State> states_;
  size_t next_ = 0;   // the first step no hasher looked at, counted from the front
  size_t taken_ = 0;  // steps that left the front
  bool stop_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarn
