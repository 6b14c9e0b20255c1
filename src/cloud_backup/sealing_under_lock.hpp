#pragma once
// A backup run's snapshot build and its locked upload, overlapped: the cloud
// lock is taken (its checks and settle wait included) on a thread of its own
// while the snapshot is sealed, and the upload body starts once both are
// ready. What a user sees stays as if one followed the other: the lock's
// progress records are held back until the snapshot is built, and dropped
// when the build fails, whose error then is the run's. With early uploads,
// the chunks the build has finished are sent while it goes on.

#include "cloud_backup/early_uploads.hpp"
#include "cloud_backup/preparation.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "core/error.hpp"

#include <functional>
#include <optional>

namespace corvane::cloud_backup {

struct SealingUnderLock {
  // Builds the work record; calls its argument once when the snapshot build
  // starts, after the plan and the local checks (a preparation that fails
  // earlier never takes the lock).
  std::function<ErrorOr<CloudBackupWork>(const std::function<void()>& on_sealing)> prepare;
  // The lock procedure around a body, reporting through the given sink
  // (empty for a run that publishes nothing), with a look at the target
  // beside its settle wait.
  std::function<ErrorOr<void>(const LockProgressSink&, const LockedBackupBody&, const LockedBackupLookahead&)> lock;
  LockProgressSink report;
  std::function<ErrorOr<void>(const CloudLayout&, const CloudLockHold&, CloudBackupWork&)> upload;
  // Runs once, just before the lock procedure starts.
  std::function<void()> on_lock_start;
  // Fed by the preparation; sends while the lock is held and the build runs.
  EarlyUploads* early = nullptr;
  // The upload's read-only look at the target, beside the settle wait, for a
  // snapshot sealed by the time that wait ends.
  std::function<void(const CloudLayout&, const CloudBackupWork&)> read_ahead;
};

struct SealedRun {
  std::optional<CloudBackupWork> work;  // when the preparation succeeded
  ErrorOr<void> result;
};

SealedRun run_sealing_under_lock(const SealingUnderLock& run);

}  // namespace corvane::cloud_backup
