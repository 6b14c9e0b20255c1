/*
 * Works through the schedules whose time has come, longest overdue first, one at a time. For each
 * it checks that the schedule still exists and that no history deletion is pending for the
 * project, takes the backup guard, moves the next run time on, checks the key and then runs the
 * backup. Afterwards it sets the next time again from the outcome, writes a history entry and
 * announces a failure if appending that entry calls for it. A process-wide flag turns away a
 * second pass while one is under way. Cancellation ends the pass, whereas other failures let the
 * next schedule run.
 */
#include "cloud_backup/due_runs.hpp"
#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "base/scope_exit.hpp"
#include "cloud_backup/backup_guard.hpp"
#include "cloud_backup/backup_road.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_backup/last_saved.hpp"
#include "core/app.hpp"
#include "core/desktop_shell.hpp"
#include "core/log.hpp"
#include "core/device_identity.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/pre_backup_savepoint.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace corvane::cloud_backup {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const DueBackupResult& result) {
  nlohmann::ordered_json out;
  out["project_path"] = result.project_path;
  out["ok"] = result.ok;
  if (result.error) out["error"] = *result.error;
  return out;
}

namespace {

std::atomic<bool> due_run_active{false};

bool schedule_exists(const fs::path& settings_json, const CloudBackupSchedule& schedule) {
  auto schedules = load_cloud_backup_schedules(settings_json);
  return std::any_of(schedules.begin(), schedules.end(), [&](const CloudBackupSchedule& stored) {
    return stored.project_path == schedule.project_path && stored.plugin_name == schedule.plugin_name;
  });
}

bool history_deletion_pending(const fs::path& settings_json, const std::string& project_path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(project_path, ec);
  // A path that cannot be resolved, such as a folder that no longer exists, counts as having no
  // deletion pending, so this check does not hold the backup back.
  if (ec) return false;
  for (const DeletionRecord& record : load_history_deletions(settings_json))
    if (record.project.native() == canonical.native() || record.project == canonical) return true;
  return false;
}

// Nobody is there to type a passphrase: whatever keeps the cached key from
// this run (none cached, no keyring, a keychain fault, a damaged item) is the
// one thing the user can mend, by entering the passphrase once.
ErrorOr<BackupKey> scheduled_backup_key(Keychain& keychain, const CloudBackupSchedule& schedule) {
  auto key = cached_backup_key(keychain, schedule.key_file.backup_id);
  if (key) return *key;
  if (!has_code(key.error(), codes::backup_key_not_cached))
    log::warn("corvane::cloud_backup", "the scheduled backup of {} cannot use the cached backup key: {}",
              schedule.project_path, key.error());
  return fail(codes::key_locked, "enter the backup key passphrase once to resume scheduled backups");
}

// The key the schedule was set up with must still be the active one, and
// unlocked on this device; none means no verdict.
std::optional<Error> key_precheck(const DueRunStates& states, const CloudBackupSchedule& schedule) {
  auto active = load_managed_backup_key(states.app.paths().data_dir);
  // A failed read is left to run_one_backup, which loads the active key again and returns such an
  // error. It then counts as an ordinary failure, retried after 900 seconds, and not as a key
  // failure that waits a full interval.
  if (!active) return std::nullopt;
  if (!*active) return Error(codes::key_missing, "the backup key was deleted; scheduled backups resume once the same key is imported");
  if (**active != schedule.key_file.backup_id)
    return Error(codes::key_changed, "the active backup key differs from the one this schedule was set up with");
  if (auto key = scheduled_backup_key(states.keychain, schedule); !key) return key.error();
  return std::nullopt;
}

// Counts as busy from the cloud-lock run on (which starts with the snapshot
// build), in `busy`, which the caller keeps until it has recorded the outcome.
ErrorOr<void> run_one_backup(const std::optional<std::string>& recording_locale, DueRunStates& states,
                             const CloudBackupSchedule& schedule, bool& opened,
                             std::optional<CloudBackupBusyScope>& busy) {
  const fs::path& settings_json = states.settings.path();
  // An unregistered project is opened for this run only. The schedule is looked up again first,
  // because it may have been removed since the caller's check, and the project would then be
  // opened for nothing.
  if (!registered_project_path(states.client, schedule.project_path)) {
    if (!schedule_exists(settings_json, schedule)) return fail(codes::backup_schedule_removed, "schedule removed");
    TRY(open_folder_as_project(states.client, schedule.project_path));
    // Set only after the open succeeded: the caller then closes what this run opened and leaves a
    // project that was already registered alone.
    opened = true;
  }
  TRY(make_pre_backup_savepoint(states.app, states.client, schedule.project_path, recording_locale));
  auto store = TRY(states.resolve_target(schedule.plugin_name));
  const fs::path data_dir = states.app.paths().data_dir;
  auto active = TRY(load_managed_backup_key(data_dir));
  // Compared again although key_precheck did so: the active key may have changed since, and a
  // failed read there gave no verdict.
  if (!active || *active != schedule.key_file.backup_id)
    return fail(codes::backup_id_mismatch, "scheduled backup key is no longer active");
  BackupKey key = TRY(scheduled_backup_key(states.keychain, schedule));
  auto device = TRY(current_device_identity(states.app));

  BackupRoad road{
      .client = states.client,
      .store = *store,
      .clock = states.clock,
      .threads = states.app.threads(),
      .plugin_name = schedule.plugin_name,
      .device = device,
      .data_dir = data_dir,
      .project_path = schedule.project_path,
      .key_file = schedule.key_file,
      .key = key,
      .copy_index = std::nullopt,
      .busy = busy,
  };
  // The run refers to road, and road to store, device and key, so all of these locals must outlive
  // it.
  RoadRun run(road, load_road_settings(settings_json, road));
  TRY(run.run());
  return {};
}

void announce_failure(App& app, const HistoryEntry& entry) {
  nlohmann::json payload{{"error", entry.error.value_or("")},
                         {"project_name", entry.project_name},
                         {"project_path", entry.project_path}};
  app.emit(backup_failed_event, payload);
  if (auto& refresh = engine_client_hooks().refresh_tray) refresh(app);
  if (auto shell = desktop_shell(app)) shell->request_attention(main_window_label);
}

}  // namespace

std::vector<DueBackupResult> run_scheduled_cloud_backup(const std::optional<std::string>& recording_locale,
                                                        DueRunStates& states) {
  bool idle = false;
  // The exchange lets one caller through and gives others an empty list. The scope exit is set up
  // only after it, so a refused call cannot clear the flag of the pass still running.
  if (!due_run_active.compare_exchange_strong(idle, true)) return {};
  base::ScopeExit active([] { due_run_active.store(false); });

  const fs::path& settings_json = states.settings.path();
  const std::uint64_t now = states.now_secs();
  std::vector<CloudBackupSchedule> due;
  for (CloudBackupSchedule& schedule : load_cloud_backup_schedules(settings_json))
    if (schedule.next_backup_at <= now) due.push_back(std::move(schedule));
  std::stable_sort(due.begin(), due.end(), [](const CloudBackupSchedule& a, const CloudBackupSchedule& b) {
    return a.next_backup_at < b.next_backup_at;
  });

  std::vector<DueBackupResult> results;
  for (const CloudBackupSchedule& schedule : due) {
    // The list was read before the loop, and earlier backups may have run for long, so a schedule
    // removed in the meantime is dropped here.
    if (!schedule_exists(settings_json, schedule)) continue;
    if (history_deletion_pending(settings_json, schedule.project_path)) continue;
    // A manual backup of the same project and target is running: try again
    // at the next call, the schedule's time unchanged.
    auto guard = try_cloud_backup_guard(schedule.project_path, schedule.plugin_name);
    if (!guard) continue;

    const std::uint64_t interval_secs = std::uint64_t(schedule.interval_minutes) * 60;
    // The time moves on before the backup starts, so a process that ends midway does not leave the
    // schedule due. With now at 1,000,000 and an interval of 60 minutes, 1,003,600 is stored. If
    // storing fails, the backup is not run and the error goes only into the results.
    if (auto advanced = store_schedule_next_backup_at(settings_json, schedule.project_path, schedule.plugin_name,
                                                      now + interval_secs);
        !advanced) {
      results.push_back({schedule.project_path, false, advanced.error().text()});
      continue;
    }
    const std::uint64_t started_ms = unix_now_ms();
    const auto started = states.clock.monotonic();

    bool opened = false;
    bool key_failure = false;
    // Kept until the outcome is recorded (see BackupRoad::busy).
    std::optional<CloudBackupBusyScope> busy;
    ErrorOr<void> outcome = [&]() -> ErrorOr<void> {
      // Marked apart from other failures because the user has to act on the key first; a quick
      // retry would meet the same refusal.
      if (auto refused = key_precheck(states, schedule)) {
        key_failure = true;
        return fail(*refused);
      }
      return run_one_backup(recording_locale, states, schedule, opened, busy);
    }();

    if (outcome) (void)record_cloud_last_saved(states.client, schedule.project_path, schedule.plugin_name);
    if (opened) remove_open_project(states.client, schedule.project_path);
    if (!outcome && has_code(outcome.error(), codes::backup_schedule_removed)) continue;
    // Counted from the end of the run. A success or a key failure from the precheck waits the full
    // interval, any other failure 900 seconds: with 360 minutes that is 21,600 seconds against
    // 900.
    std::uint64_t next = states.now_secs() + (outcome || key_failure ? interval_secs : 900);
    (void)store_schedule_next_backup_at(settings_json, schedule.project_path, schedule.plugin_name, next);

    ErrorOr<BackupCounts> counts = outcome ? ErrorOr<BackupCounts>(BackupCounts{}) : fail(outcome.error());
    HistoryEntry entry = new_history_entry(schedule.project_path, "cloud", "scheduled", schedule.plugin_name,
                                           started_ms, states.clock.monotonic() - started, counts);
    // Warns when a successful run took at least half the interval: for 60 minutes, from 1,800,000
    // ms on, since twice that is 3,600,000. The first test catches durations whose doubling would
    // wrap around in 64 bits.
    if (entry.ok && (entry.duration_ms >= (std::uint64_t(1) << 63) ||
                     2 * entry.duration_ms >= std::uint64_t(schedule.interval_minutes) * 60000))
      entry.warning = "slowTransfer";
    if (append_backup_history(states.app.paths().data_dir, entry)) announce_failure(states.app, entry);

    results.push_back({schedule.project_path, bool(outcome),
                       outcome ? std::nullopt : std::optional<std::string>(outcome.error().text())});
    // The application is quitting: the schedules still due wait for the
    // next start.
    if (!outcome && has_code(outcome.error(), codes::backup_cancelled)) break;
  }
  return results;
}

}  // namespace corvane::cloud_backup
