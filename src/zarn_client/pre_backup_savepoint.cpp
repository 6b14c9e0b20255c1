#include "zarn_client/pre_backup_savepoint.hpp"

#include "core/log.hpp"
#include "core/project_settings.hpp"
#include "core/settings_file.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

constexpr std::string_view log_target = "corvane::commands::backup";

enum class Recorded { SavePoint, NothingToSave };

// The recording itself, under the project's operation lock; the caller
// holds the save-point claim. Nothing left to record is no failure: a save
// point made meanwhile (by this process, or by another Corvane with its own
// data folder) already holds what the backup is to hold.
ErrorOr<Recorded> record_before_backup(ZarnClient& client, const ProjectRef& project, const std::string& message,
                                       const std::optional<std::string>& locale) {
  auto lock = TRY(lock_project(project.handle));
  const std::string& folder = project.path;
  auto position = TRY(read_current_and_latest(client, folder));
  if (!position.at_latest) return fail(codes::not_at_latest, "not at the latest savepoint, move to the latest before saving");
  auto found = TRY(changes_to_record(client, project, position.latest.empty(), locale));
  if (!found) return Recorded::NothingToSave;
  PathList paths = collect_stageable_paths(std::move(found->changes));
  auto committed =
      stage_and_commit(client, folder, project.handle->cancel_requested, paths, message, position.latest);
  if (!committed && (has_code(committed.error(), codes::nothing_staged) ||
                     has_code(committed.error(), codes::savepoint_source_changed))) {
    // Another Corvane recorded the same changes between our scan and our
    // commit, or the only changes were files being written while they were
    // read (the backup's own reading meets them again). What we staged is
    // taken back so that nothing of ours lingers in the stage.
    if (auto unstaged = cancel_staged_savepoint(client, folder);
        !has_code(unstaged, codes::cancelled))
      log::warn(log_target, "the stage of {} could not be emptied after nothing was left to record: {}", folder,
                unstaged);
    return Recorded::NothingToSave;
  }
  TRY(std::move(committed));
  // The push outcome of this save point is not reported to anyone.
  if (project_has_remote(folder)) {
    if (auto& push = engine_client_hooks().push_after_commit) (void)push(client, folder);
  }
  return Recorded::SavePoint;
}

}  // namespace

std::string pre_backup_savepoint_message(const std::optional<std::string>& recording_locale) {
  bool japanese = recording_locale && recording_locale->size() >= 2 && recording_locale->starts_with("ja");
  return japanese ? "バックアップ前" : "Before backup";
}

ErrorOr<void> make_pre_backup_savepoint(App& app, ZarnClient& client, std::string_view project_path,
                                        const std::optional<std::string>& recording_locale) {
  if (!load_app_settings(client.settings_path()).auto_savepoint_on_backup) return {};
  auto project = TRY(lookup_open_project(client, project_path));
  Recorded recorded;
  {
    // Claimed before the first status read: a save point running now is
    // waited for, and what it records is not seen as unsaved here.
    bool waited = false;  // what a save point we waited for recorded is simply not seen again
    auto claim = SavepointClaim::take_waiting(project.handle, waited);
    auto position = read_position(client, project_path);
    if (position && !position->at_latest) return {};
    request_full_scan(client, project_path);
    if (TRY(read_project_status(client, project_path)).empty()) return {};
    recorded = TRY(record_before_backup(client, project, pre_backup_savepoint_message(recording_locale),
                                        recording_locale));
  }
  project.handle.reset();
  if (recorded == Recorded::NothingToSave) return {};

  auto& hooks = engine_client_hooks();
  if (hooks.run_post_save_hooks)
    for (const auto& failure : hooks.run_post_save_hooks(app, registered_project_path(client, project_path)))
      log::error(log_target, "[plugin:{}] PostSaveHook failed: {}", failure.plugin, failure.error);
  if (hooks.refresh_tray) hooks.refresh_tray(app);
  app.emit("corvane://changed", nlohmann::json(std::string(project_path)));
  return {};
}

}  // namespace corvane
