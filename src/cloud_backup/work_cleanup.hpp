#pragma once
// A finished run's work folders go after its answer: removing a large
// snapshot's freshly written chunk files takes seconds on a disk that
// discards freed blocks, and the run is complete at the target before that.
// The folders leave the live list at once, so no later preparation takes
// chunks from them, and are removed on a thread that quitting waits for; one
// that quitting leaves behind goes with the next start's clean-up. A run
// started at once makes a work folder of its own (a fresh random name), never
// one being removed.

#include "cloud_backup/preparation.hpp"
#include "core/background_threads.hpp"

#include <optional>

namespace corvane::cloud_backup {

inline constexpr std::string_view work_cleanup_thread_name = "cloud work folder clean-up";

// Removed here, before returning, when no thread can be started (the
// application is quitting).
void drop_cloud_work_later(BackgroundThreads& threads, CloudBackupWork work);

// The end of a run's work record: after a completed upload its stamps are
// saved and its folders dropped later; after a failure or a cancel they are
// removed before this returns, so that the exit which follows "cancel and
// quit" finds them gone.
void finish_cloud_work(BackgroundThreads& threads, std::optional<CloudBackupWork>& work, bool completed);

}  // namespace corvane::cloud_backup
