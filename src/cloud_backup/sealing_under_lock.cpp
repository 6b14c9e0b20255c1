#include "cloud_backup/sealing_under_lock.hpp"

#include "base/caught.hpp"
#include "base/run_workers.hpp"
#include "base/scope_exit.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvane::cloud_backup {

namespace {

// The work record, or the preparation's error, from the preparing thread to
// the body waiting under the lock.
class WorkHandoff {
 public:
  void give(ErrorOr<CloudBackupWork*> work) {
    {
      std::lock_guard guard(mutex_);
      work_ = std::move(work);
    }
    ready_.notify_all();
  }
  ErrorOr<CloudBackupWork*> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return work_.has_value(); });
    return *work_;
  }
  // The work when it is built within `limit`; none when it is not, or failed.
  CloudBackupWork* built_within(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return work_.has_value(); }) || !*work_) return nullptr;
    return **work_;
  }
  bool given() {
    std::lock_guard guard(mutex_);
    return work_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ErrorOr<CloudBackupWork*>> work_;
};

// The lock's records wait here while the snapshot is sealed, so that the
// progress shows "encrypting" until the build is done.
class RecordGate {
 public:
  explicit RecordGate(const LockProgressSink& sink) : sink_(sink) {}
  void report(const LockProgress& progress) {
    std::lock_guard guard(mutex_);
    if (open_) sink_(progress);
    else if (!dropped_) held_.push_back(progress);
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    for (const LockProgress& progress : held_) sink_(progress);
    held_.clear();
  }
  void drop() {
    std::lock_guard guard(mutex_);
    dropped_ = true;
    held_.clear();
  }

 private:
  const LockProgressSink& sink_;
  std::mutex mutex_;
  std::vector<LockProgress> held_;
  bool open_ = false;
  bool dropped_ = false;
};

}  // namespace

SealedRun run_sealing_under_lock(const SealingUnderLock& run) {
  SealedRun outcome{std::nullopt, {}};
  WorkHandoff handoff;
  RecordGate gate(run.report);
  LockProgressSink gated;
  if (run.report) gated = [&gate](const LockProgress& progress) { gate.report(progress); };
  LockedBackupBody body = [&](const CloudLayout& layout, const CloudLockHold& hold) -> ErrorOr<void> {
    // A snapshot already built leaves nothing to overlap: the upload's own
    // check, perhaps read beside the settle wait before any early send, then
    // sees every chunk as the pool will.
    bool early = run.early && !handoff.given();
    if (early) run.early->start(layout, hold);
    auto work = handoff.wait();
    if (early) run.early->stop();
    if (!work) return fail(work.error());
    return run.upload(layout, hold, **work);
  };
  LockedBackupLookahead ahead;
  if (run.read_ahead)
    ahead = [&](const CloudLayout& layout) {
      // Only a snapshot sealed before the settle wait ends is read beside it:
      // waiting longer would hold the body back, and its early sends with it.
      if (CloudBackupWork* work = handoff.built_within(LockOptions{}.settle_delay)) run.read_ahead(layout, *work);
    };

  bool counted = false;
  auto count_start = [&] {
    if (counted) return;
    counted = true;
    if (run.on_lock_start) run.on_lock_start();
  };
  std::optional<ErrorOr<void>> locked;
  std::optional<base::WorkerThreads> lock_thread;
  // The body under the lock waits for the work: it is handed over on every
  // way out, before the lock's thread is joined, or the lock (kept fresh by
  // its heartbeat) would be held for as long as the process lives.
  base::ScopeExit hand_over([&] {
    if (!handoff.given()) handoff.give(fail_without_code("the cloud backup stopped before its snapshot was built"));
  });
  auto on_sealing = [&] {
    if (lock_thread) return;
    count_start();
    lock_thread.emplace(1, [&] { locked = run.lock(gated, body, ahead); },
                        base::WorkerOptions{.threw = "taking the cloud lock beside the build failed"});
    // No thread to spare: the lock is taken once the snapshot is built.
    if (lock_thread->running() == 0) lock_thread.reset();
  };

  auto prepared = base::run_caught("preparing the cloud backup failed", [&] { return run.prepare(on_sealing); });
  if (prepared) {
    outcome.work = std::move(*prepared);
    gate.open();
    handoff.give(&*outcome.work);
  } else {
    gate.drop();
    handoff.give(fail(prepared.error()));
  }
  std::optional<Error> threw;
  if (lock_thread) {
    lock_thread->join();
    if (auto failure = lock_thread->failure()) threw = Error::from_text(*failure);
  }
  if (!prepared) {
    outcome.result = fail(prepared.error());
    return outcome;
  }
  if (threw) {
    outcome.result = fail(std::move(*threw));
    return outcome;
  }
  if (!locked) {
    count_start();
    locked = base::run_caught("taking the cloud lock failed", [&] { return run.lock(run.report, body, ahead); });
  }
  outcome.result = std::move(*locked);
  return outcome;
}

}  // namespace corvane::cloud_backup
