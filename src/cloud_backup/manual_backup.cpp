/*
 * Runs one backup to a cloud target and turns its outcome into a progress record, a history entry
 * and, if asked, a schedule. start_cloud_backup takes the reservation and the guard, publishes the
 * "preparing" record and calls run_manual_backup, which does the setup steps and leaves the rest
 * to a RoadRun. Both publish through the same ProgressSink. An error in the run comes back to
 * start_cloud_backup, which records it before returning it.
 */
#include "cloud_backup/manual_backup.hpp"

#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "cloud_backup/backup_guard.hpp"
#include "cloud_backup/backup_road.hpp"
#include "cloud_backup/last_saved.hpp"
#include "cloud_backup/schedules.hpp"
#include "core/app.hpp"
#include "core/device_identity.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "zarn_client/pre_backup_savepoint.hpp"

#include <chrono>

namespace corvane::cloud_backup {

namespace {

// An empty direction makes the merge keep the previous one, so "upload" is passed once, with
// "preparing".
CloudBackupProgress phase_record(std::string phase, std::string direction = {}) {
  CloudBackupProgress record;
  record.phase = std::move(phase);
  record.direction = std::move(direction);
  return record;
}

// Steps 5 to 18 of a manual backup: everything between the first progress
// record and the outcome. The run counts as busy from its cloud-lock run on
// (which starts with the snapshot build), in `busy`, which the caller keeps
// until it has recorded the outcome.
ErrorOr<CloudBackupSummary> run_manual_backup(const ManualBackupRequest& request, CloudBackupStates& states,
                                              const ProgressSink& sink, std::optional<CloudBackupBusyScope>& busy) {
  // Resolved first, so a target that cannot be resolved ends the run before a save point is made.
  auto store = TRY(states.resolve_target(request.plugin_name));
  TRY(make_pre_backup_savepoint(states.app, states.client, request.project_path, request.recording_locale));
  const auto data_dir = states.app.paths().data_dir;
  auto unlocked = TRY(read_backup_key_file(states.keychain, data_dir, request.passphrase));
  sink.publish(phase_record("encrypting"));
  auto device = TRY(current_device_identity(states.app));

  // The callbacks below hold references to these locals. They are declared before the RoadRun and
  // so outlive it.
  EncryptProgressState encrypt_state{std::nullopt, sink};
  ProgressReporter reporter{sink};
  UploadPublisher publisher{reporter, [&](std::vector<CloudTransferItem> items) {
                              publish_cloud_items(states.hub, states.app, request.plugin_name, std::move(items));
                            }};
  BackupRoad road{
      .client = states.client,
      .store = *store,
      .clock = states.clock,
      .threads = states.app.threads(),
      .plugin_name = request.plugin_name,
      .device = device,
      .data_dir = data_dir,
      .project_path = request.project_path,
      .key_file = unlocked.file,
      .key = unlocked.key,
      .copy_index = request.copy_index,
      .busy = busy,
      .on_waiting = [&sink] { report_waiting_encrypt(sink); },
      .on_encrypt_progress =
          [&encrypt_state](std::uint64_t done, std::uint64_t total) {
            report_encrypt_progress(encrypt_state, done, total);
          },
      .report =
          [&](const LockProgress& progress) {
            // Carries no file or item status, so the item list stays as it is. A record marked
            // finished here keeps start_cloud_backup from adding a failure record of its own.
            CloudBackupProgress record = phase_record(progress.phase);
            record.finished = progress.finished;
            record.error = progress.error;
            report_cloud_progress(reporter, std::move(record));
          },
      .publisher = &publisher,
  };
  RoadRun run(road, load_road_settings(states.settings.path(), road));
  // A failed run returns here, so the last-saved time moves after a success alone. The result of
  // that write is dropped: it must not turn a finished upload into a failed backup.
  auto summary = TRY(run.run());
  (void)record_cloud_last_saved(states.client, request.project_path, request.plugin_name);
  return summary;
}

}  // namespace

ErrorOr<CloudBackupSummary> start_cloud_backup(const ManualBackupRequest& request, CloudBackupStates& states) {
  // Taken before anything is published, so a refused request leaves the record and items of the
  // running transfer alone. It is held until this function returns, past the history entry and the
  // schedule.
  auto reservation = TRY(reserve_cloud_transfer(states.hub, request.plugin_name));
  auto guard = try_cloud_backup_guard(request.project_path, request.plugin_name);
  // Returning here destroys the reservation and so frees the target again.
  if (!guard) return fail(cloud_backup_guard_busy_error);

  ProgressSink sink(states.hub, states.app, request.plugin_name,
                    backup_target_service_name(states.plugins, request.plugin_name));
  // Clears the item list of the target's previous run before the new run's first record.
  publish_cloud_items(states.hub, states.app, request.plugin_name, {});
  sink.publish(phase_record("preparing", "upload"));
  const std::uint64_t started_ms = unix_now_ms();
  // The wall clock gives the entry its start time; the steady clock measures the duration, which a
  // change of system time then cannot distort.
  const auto started = std::chrono::steady_clock::now();

  // Kept until the outcome is recorded (see BackupRoad::busy).
  std::optional<CloudBackupBusyScope> busy;
  auto outcome = run_manual_backup(request, states, sink, busy);
  // Covers errors from steps that publish no end of their own, such as the save point or the key.
  // If a finished record is already stored, its text stays.
  if (!outcome && !cloud_progress_is_finished(states.hub, request.plugin_name)) {
    CloudBackupProgress failed = phase_record("failed");
    failed.error = outcome.error().text();
    failed.finished = true;
    sink.publish(std::move(failed));
  }

  // The history takes either the file counts or the error, so failed runs get an entry too.
  ErrorOr<BackupCounts> counts = outcome ? ErrorOr<BackupCounts>(BackupCounts{outcome->transferred_files,
                                                                              outcome->skipped_files})
                                         : ErrorOr<BackupCounts>(fail(outcome.error()));
  append_backup_history(states.app.paths().data_dir,
                        new_history_entry(request.project_path, "cloud", "manual", request.plugin_name, started_ms,
                                          std::chrono::steady_clock::now() - started, counts));

  // A schedule is registered after a successful backup and not otherwise. If registering fails,
  // the caller gets that error, although the upload is done and its history entry says so.
  if (outcome && request.schedule_interval_minutes) {
    ScheduleRequest schedule{request.project_path, request.plugin_name, request.passphrase,
                             *request.schedule_interval_minutes, request.recording_locale};
    auto registered = register_cloud_backup_schedule(schedule, states.app, states.client, states.plugins,
                                                     states.keychain, states.settings);
    if (!registered) {
      log::warn("corvane::commands::cloud", "failed to register the scheduled cloud backup: {}", registered.error());
      return fail(registered.error());
    }
  }
  return outcome;
}

}  // namespace corvane::cloud_backup
