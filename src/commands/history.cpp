// Command bodies of the engine client: open projects, status and history,
// save points, marks and repository maintenance.

#include "commands/run_progress.hpp"
#include "commands/tray_refresh.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "zarn_client/change_list_answer.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/maintenance.hpp"
#include "zarn_client/marks.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoint_changes.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Serves the page's work on projects kept by the zarn engine: opening and closing them, reading
// status and history, creating and marking save points, and repository maintenance. Nearly all of
// it goes through the shared ZarnClient. Effects beyond the engine, such as folder watching, undo
// cleanup and plugin hooks, run through engine_client_hooks, whose entries may be unset and are
// tested before each call. Opening, closing and saving also ask for a tray refresh.
ErrorOr<json> register_project_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto registered = TRY(open_folder_as_project(*client, path));
  auto& hooks = engine_client_hooks();
  // The watcher and the open list get the path the registration returned, not the text the page
  // sent, so both agree with the client. A failed registration has returned by now and leaves
  // neither behind.
  if (hooks.start_folder_watcher) hooks.start_folder_watcher(call.app(), registered.path);
  add_open_project_path(client->settings_path(), registered.path);
  request_tray_refresh(call.app());
  return to_json_value(registered);
}

ErrorOr<json> close_project_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Must come before save_open_project_paths, which writes the list out of the client; saved
  // first, the closed project would still be in it.
  remove_open_project(*client, path);
  auto& hooks = engine_client_hooks();
  if (hooks.stop_folder_watcher) hooks.stop_folder_watcher(call.app(), path);
  save_open_project_paths(*client, client->settings_path());
  request_tray_refresh(call.app());
  return json(nullptr);
}

ErrorOr<json> get_open_projects_command(const CommandCall& call) {
  auto client = TRY(call.state<ZarnClient>("client"));
  // Read through the settings path, not from the projects the client has open at the moment.
  return json(list_open_project_paths(client->settings_path()));
}

ErrorOr<json> rescan_project_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // The null answer below says only that the scan was requested, nothing about its outcome.
  request_full_scan(*client, path);
  return json(nullptr);
}

ErrorOr<json> get_status_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return change_list_answer(TRY(read_project_status(*client, path)));
}

ErrorOr<json> get_history_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto after = TRY(call.optional_arg<std::string>("after"));
  auto limit = TRY(call.optional_arg<std::uint32_t>("limit"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // A call without a limit gets 100 records at most. A limit of 0 is not the same as none and is
  // passed on as 0.
  return to_json_list(TRY(read_history_page(*client, path, after, limit.value_or(100))));
}

ErrorOr<json> get_savepoint_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(call.arg<std::string>("hash"));
  // No save point is an ordinary answer here, so an empty hash gives null before the client is
  // fetched or the engine started.
  if (hash.empty()) return json(nullptr);
  auto client = TRY(call.state<ZarnClient>("client"));
  auto project = TRY(lookup_open_project(*client, path));
  // Only text that RevisionId accepts becomes an engine argument; anything else ends the command
  // with the parse error.
  auto revision = TRY(RevisionId::parse(hash));
  auto output = TRY(run_zarn(*client, project.path, {"history", "--revision", revision.text(), "1"}));
  // The comparison is exact. If the engine reports a record whose hash differs from the text the
  // page sent, for example because that text was shortened, the record is passed over and the
  // answer is null.
  for (const auto& record : parse_history_record(output))
    if (record.hash == hash) return to_json_value(record);
  return json(nullptr);
}

ErrorOr<json> get_savepoint_changes_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(call.arg<std::string>("hash"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return change_list_answer(TRY(read_savepoint_changes(*client, path, hash)));
}

ErrorOr<json> get_position_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(read_position(*client, path)));
}

ErrorOr<json> create_savepoint_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto message = TRY(call.arg<std::string>("message"));
  auto locale = TRY(call.optional_arg<std::string>("recordingLocale"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // The project path goes along with the progress events, so a listener can tell which project
  // they belong to.
  RunProgressEvents events(call.app(), "corvane://savepoint-progress", {{"project_path", path}});
  // The locale is used twice, for the message text and for the save point itself. Everything below
  // depends on success: after a failed save the undo folder stays, no plugin hook runs and no
  // change is announced.
  auto created = TRY(make_savepoint(*client, path, savepoint_message(message, locale), locale,
                                    [&](std::uint64_t done, std::uint64_t total) { events(done, total); }));
  auto& hooks = engine_client_hooks();
  if (hooks.clear_undo_folder) hooks.clear_undo_folder(call.app().paths().data_dir, path);
  // The save point already exists at this stage, so a failing plugin is logged and the command
  // still succeeds. Each failure gets its own log line.
  if (hooks.run_post_save_hooks)
    for (const auto& failure : hooks.run_post_save_hooks(call.app(), registered_project_path(*client, path)))
      log::error("corvane::commands::history", "[plugin:{}] PostSaveHook failed: {}", failure.plugin, failure.error);
  request_tray_refresh(call.app());
  // Announced after the undo cleanup and the plugin hooks, so a listener that reloads the project
  // sees their effects too.
  call.app().emit("corvane://changed", json(path));
  return to_json_value(created);
}

ErrorOr<json> cancel_savepoint_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  cancel_savepoint(*client, path);
  return json(nullptr);
}

ErrorOr<json> get_savepoint_marks_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  json out = json::object();
  // Marks are looked up by path alone, without the client. A mark may lack a kind, which becomes
  // JSON null: a mark with only the note "x" gives {"kind": null, "note": "x"} under its hash.
  for (const auto& [hash, mark] : get_savepoint_marks(path))
    out[hash] = {{"kind", mark.kind ? json(*mark.kind) : json(nullptr)}, {"note", mark.note}};
  return out;
}

ErrorOr<json> set_savepoint_mark_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(call.arg<std::string>("hash"));
  // The kind may be left out and is then passed on as absent, matching the null that
  // get_savepoint_marks reports. The note is required, even if it is empty.
  auto kind = TRY(call.optional_arg<std::string>("kind"));
  auto note = TRY(call.arg<std::string>("note"));
  auto client = TRY(call.state<ZarnClient>("client"));
  TRY(set_savepoint_mark(*client, path, hash, kind, note));
  return json(nullptr);
}

ErrorOr<json> verify_repository_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return json(TRY(verify_repository(*client, path)));
}

ErrorOr<json> gc_repository_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return json(TRY(gc_repository(*client, path)));
}

// The bodies carry a suffix to stay distinct from the functions they call, such as
// cancel_savepoint or verify_repository; the page uses the short names in this table. A new body
// cannot be reached until it has an entry here.
const CommandRegistration registration{{
    {"register_project", register_project_command},
    {"close_project", close_project_command},
    {"get_open_projects", get_open_projects_command},
    {"rescan_project", rescan_project_command},
    {"get_status", get_status_command},
    {"get_history", get_history_command},
    {"get_savepoint", get_savepoint_command},
    {"get_savepoint_changes", get_savepoint_changes_command},
    {"get_position", get_position_command},
    {"create_savepoint", create_savepoint_command},
    {"cancel_savepoint", cancel_savepoint_command},
    {"get_savepoint_marks", get_savepoint_marks_command},
    {"set_savepoint_mark", set_savepoint_mark_command},
    {"verify_repository", verify_repository_command},
    {"gc_repository", gc_repository_command},
}};

}  // namespace
}  // namespace corvane
