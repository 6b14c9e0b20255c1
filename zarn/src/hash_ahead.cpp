#include "hash_ahead.hpp"

#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>

namespace zarn {

namespace {

// Steps queued behind the oldest one still hashed: enough to keep every core busy behind a large
// file, small beside the walk.
constexpr size_t window_steps = 4096;

size_t hasher_count() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&cores), 1)) - 1;
}

}  // namespace

bool hash_held_still(const std::string& path, WorkingEntry& entry, std::string& warning) {
  for (int read = 0; read < source_reads; ++read) {
    struct stat after;
    if (!hash_working_blob(path, entry.oid, after)) {
      warning = "cannot read " + quote_path(path) + ": " + std::strerror(errno);
      return false;
    }
    const WorkingEntry now = entry_from(after);
    if (same_stat(now, entry)) return entry.has_oid = true;
    entry = now;
  }
  return false;
}

HashAhead::~HashAhead() {
  {
    std::lock_guard guard(m_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void HashAhead::hash(ScanStep& step) {
  try {
    step.counted = hash_held_still(step.path, step.entry, step.warning);
  } catch (...) {
    step.failed = std::current_exception();
  }
}

void HashAhead::start() {
  started_ = true;
  // Fewer hashers, or none: the run's own thread hashes what no hasher took.
  start_unsignalled_threads(threads_, hasher_count(), [this] { hasher(); });
}

void HashAhead::hasher() {
  std::unique_lock guard(m_);
  for (;;) {
    work_.wait(guard, [this] {
      while (next_ < states_.size() && states_[next_] != State::Waiting) ++next_;
      return stop_ || next_ < states_.size();
    });
    if (stop_) return;
    const size_t at = next_++, seq = taken_ + at;
    states_[at] = State::Hashing;
    ScanStep& step = steps_[at];  // stays in place while it is hashed: only Ready steps leave
    guard.unlock();
    hash(step);
    guard.lock();
    states_[seq - taken_] = State::Ready;  // the front may have moved meanwhile
    hashed_.notify_all();
  }
}

void HashAhead::push(ScanStep step, const std::function<void(ScanStep&)>& done) {
  if (step.hash && !started_) start();
  const bool hash = step.hash;
  {
    std::lock_guard guard(m_);
    steps_.push_back(std::move(step));
    states_.push_back(hash ? State::Waiting : State::Ready);
  }
  if (hash) work_.notify_one();
  drain(done, false);
  while (steps_.size() >= window_steps) drain(done, false);
}

void HashAhead::drain(const std::function<void(ScanStep&)>& done, bool all) {
  std::unique_lock guard(m_);
  while (!steps_.empty()) {
    if (states_.front() == State::Waiting) {
      // No hasher took it yet: taking it here is sooner than waiting.
      states_.front() = State::Hashing;
      guard.unlock();
      hash(steps_.front());
      guard.lock();
      states_.front() = State::Ready;
    }
    if (states_.front() == State::Hashing) {
      if (!all && steps_.size() < window_steps) return;
      hashed_.wait(guard, [this] { return states_.front() == State::Ready; });
    }
    ScanStep step = std::move(steps_.front());
    steps_.pop_front();
    states_.pop_front();
    ++taken_;
    if (next_ > 0) --next_;
    guard.unlock();
    if (step.failed) std::rethrow_exception(step.failed);
    done(step);
    guard.lock();
  }
}

}  // namespace zarn
