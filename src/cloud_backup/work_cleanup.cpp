/*
 * Ends a run's work record, removing its folders on a background thread after success and before
 * returning otherwise.
 */
#include "cloud_backup/work_cleanup.hpp"

#include "cloud_backup/stamps.hpp"

#include <system_error>
#include <vector>

namespace corvane::cloud_backup {

namespace {

void remove_folders(const std::vector<std::filesystem::path>& folders) {
  for (const std::filesystem::path& folder : folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace

void drop_cloud_work_later(BackgroundThreads& threads, CloudBackupWork work) {
  std::vector<std::filesystem::path> folders;
  // Disowning takes the paths out of the record, so its destruction no longer removes these
  // folders.
  for (CloudTempFolder* owned : {&work.work_folder, &work.plan.previous_objects})
    if (*owned) folders.push_back(owned->disown());
  if (folders.empty()) return;
  // A copy stays here: a body that was never started is dropped unrun.
  std::vector<std::filesystem::path> kept = folders;
  auto started = threads.start(std::string(work_cleanup_thread_name),
                               [folders = std::move(folders)](std::stop_token) { remove_folders(folders); });
  if (!started) remove_folders(kept);
}

void finish_cloud_work(BackgroundThreads& threads, std::optional<CloudBackupWork>& work, bool completed) {
  if (!work) return;
  if (completed) {
    // The stamps are saved first, because the next call moves the record away.
    save_backup_stamps(work->stamp_file, work->snapshot.manifest_fingerprint, work->snapshot.stamps);
    drop_cloud_work_later(threads, std::move(*work));
  }
  // After a failure this destroys the folders' owners, which removes them here; after success the
  // record has already been moved from.
  work.reset();
}

}  // namespace corvane::cloud_backup
