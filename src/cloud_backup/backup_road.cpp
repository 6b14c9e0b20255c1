/*
 * Assembles the callbacks with which run_sealing_under_lock drives one backup. Preparation passes
 * each finished chunk to the early uploads, the lock callback takes the cloud lock for the key's
 * backup ID, and the upload callback stores its summary for run() to return. Preparation and
 * locking share one folder cache, while the locked upload gets the lookahead and the record of
 * chunks sent early. The road is held by reference, so it and what it refers to must outlive the
 * run.
 */
#include "cloud_backup/backup_road.hpp"

#include "cloud_backup/sealing_under_lock.hpp"
#include "cloud_backup/work_cleanup.hpp"
#include "cloud_store/cloud_broken_chunks.hpp"

namespace corvane::cloud_backup {

RoadSettings load_road_settings(const std::filesystem::path& settings_json, const BackupRoad& road) {
  return RoadSettings{
      .generations = load_cloud_backup_generations(settings_json),
      .limits = load_cloud_transfer_limits(settings_json),
      .broken_copies =
          known_broken_chunk_copies(broken_chunks_path(road.data_dir), road.plugin_name, road.key_file.backup_id),
  };
}

RoadRun::RoadRun(const BackupRoad& road, RoadSettings settings)
    : road_(road),
      settings_(std::move(settings)),
      early_(settings_.limits.concurrency, settings_.limits.limit_mbps, settings_.broken_copies),
      lookahead_(road.key, settings_.limits.concurrency) {}

PrepareRequest RoadRun::prepare_request(const std::function<void()>& on_sealing) {
  return PrepareRequest{
      .client = road_.client,
      .store = road_.store,
      .plugin_name = road_.plugin_name,
      .device_id = road_.device.device_id,
      .data_dir = road_.data_dir,
      .project_path = road_.project_path,
      .key_file = road_.key_file,
      .key = road_.key,
      .copy_index = road_.copy_index,
      .on_waiting = road_.on_waiting,
      .on_encrypt_progress = road_.on_encrypt_progress,
      .on_sealing = on_sealing,
      .folders = folders_,
      .on_chunk_added = [this](const std::string& id, const std::filesystem::path& file) { early_.add(id, file); },
  };
}

UploadRequest RoadRun::upload_request(const CloudLayout& layout, const CloudLockHold& hold, CloudBackupWork& work) {
  return UploadRequest{
      .layout = layout,
      .hold = hold,
      .device = road_.device,
      .work = work,
      .key = road_.key,
      .generations = settings_.generations,
      .concurrency = settings_.limits.concurrency,
      .limit_mbps = settings_.limits.limit_mbps,
      .replan = [this, &work](const encrypted_backup::ChunkIdSet& missing) {
        // Given the chunk IDs reported missing, rebuilds the snapshot in the same work. The
        // capture is by reference, so the request must not outlive that work.
        return rebuild_cloud_snapshot(work, road_.client, road_.key, missing);
      },
      .broken_copies = settings_.broken_copies,
      .lookahead = &lookahead_,
      .sent_early = &early_.sent(),
  };
}

ErrorOr<CloudBackupSummary> RoadRun::run() {
  std::optional<CloudBackupSummary> summary;
  SealingUnderLock sealing{
      .prepare =
          [&](const std::function<void()>& on_sealing) { return prepare_cloud_backup(prepare_request(on_sealing)); },
      .lock =
          [&](const LockProgressSink& report, const LockedBackupBody& body, const LockedBackupLookahead& ahead) {
            return acquire_cloud_lock_and_run(road_.store, road_.key_file.backup_id, road_.device, report, body,
                                              road_.clock, folders_, ahead);
          },
      .report = road_.report,
      .upload = [&](const CloudLayout& layout, const CloudLockHold& hold, CloudBackupWork& work) -> ErrorOr<void> {
        UploadRequest upload = upload_request(layout, hold, work);
        // With a publisher the manual upload runs, without one the scheduled variant. An error
        // leaves through TRY before the summary is set.
        summary = TRY(road_.publisher ? upload_cloud_backup_locked(upload, *road_.publisher)
                                      : upload_cloud_backup_locked_scheduled(upload));
        return {};
      },
      .on_lock_start = [this] { road_.busy.emplace(); },
      .early = &early_,
      .read_ahead = [&](const CloudLayout& layout, const CloudBackupWork& work) { lookahead_.read(layout, work); },
  };
  auto [work, locked] = run_sealing_under_lock(sealing);
  // Called before the error check so that the work is settled after a failure too; the flag tells
  // it which outcome it was.
  finish_cloud_work(road_.threads, work, bool(locked));
  if (!locked) return fail(locked.error());
  // Only the upload callback fills the summary, so it is read only once the locked result is known
  // to be a success.
  return *summary;
}

}  // namespace corvane::cloud_backup
