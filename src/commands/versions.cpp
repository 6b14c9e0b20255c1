// Command bodies of version browsing, comparison and restore: file history
// and search, text and plugin comparison, previews, viewing copies and
// export, copies of old versions, restore of the whole folder, moves and
// merges, and the undo journal.

#include "core/dispatcher.hpp"
#include "core/opener.hpp"
#include "core/page_text.hpp"
#include "versions/file_history.hpp"
#include "versions/undo_journal.hpp"
#include "versions/version_compare.hpp"
#include "versions/version_copy.hpp"
#include "versions/version_previews.hpp"
#include "versions/version_restore.hpp"
#include "versions/viewing.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/status.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Sent with the project path as payload once a copy, a whole-folder restore or an undo has
// succeeded.
constexpr std::string_view changed_event = "corvane://changed";

// Every save point the page names is checked before any engine run.
ErrorOr<RevisionId> hash_arg(const CommandCall& call, std::string_view key) {
  // A missing argument and text that parse refuses both return as errors, which the calling
  // command's own TRY passes on.
  return RevisionId::parse(TRY(call.arg<std::string>(key)));
}

// An absent argument is a success holding an empty optional, while one that is present but
// malformed is an error. A bad hash is therefore never mistaken for an omitted one.
ErrorOr<std::optional<RevisionId>> optional_hash_arg(const CommandCall& call, std::string_view key) {
  auto text = TRY(call.optional_arg<std::string>(key));
  if (!text) return std::optional<RevisionId>{};
  return std::optional<RevisionId>(TRY(RevisionId::parse(*text)));
}

// Returns null when no PreviewPlugins object has been set up, and the callers pass that null on as
// it is. The holder takes shared ownership, so the raw pointer stays valid only as long as the
// caller's holder does.
PreviewPlugins* preview_plugins(const CommandCall& call, std::shared_ptr<PreviewPlugins>& holder) {
  holder = call.app().state<PreviewPlugins>();
  return holder.get();
}

// An omitted after or limit travels on as an empty optional. No default page size is chosen here,
// so any default has to come from file_history_page.
ErrorOr<json> get_file_history_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto path = TRY(call.arg<std::string>("path"));
  auto after = TRY(call.optional_arg<std::string>("after"));
  auto limit = TRY(call.optional_arg<std::uint32_t>("limit"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto page = TRY(file_history_page(*client, project, path, after, limit));
  return file_history_page_json(page, serialize_file_history_entry);
}

ErrorOr<json> search_history_by_file_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto query = TRY(call.arg<std::string>("query"));
  auto after = TRY(call.optional_arg<std::string>("after"));
  auto limit = TRY(call.optional_arg<std::uint32_t>("limit"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto page = TRY(search_file_history(*client, project, query, after, limit));
  // The lambda settles the element type, since to_json_value serves many types and its bare name
  // would not tell the template which one is meant.
  return file_history_page_json(page, [](const SavepointInfo& info) { return to_json_value(info); });
}

// Either side may be left out independently: with only right given, diff_lines receives an empty
// left and a parsed right. Both hashes are parsed before the client is fetched, so a malformed one
// ends the command first.
ErrorOr<json> diff_file_versions_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto left = TRY(optional_hash_arg(call, "left"));
  auto right = TRY(optional_hash_arg(call, "right"));
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(diff_lines(*client, project, left, right, path)));
}

ErrorOr<json> compare_with_plugin_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto left = TRY(optional_hash_arg(call, "left"));
  auto right = TRY(optional_hash_arg(call, "right"));
  auto path = TRY(call.arg<std::string>("path"));
  auto lang = TRY(call.arg<std::string>("lang"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Declared outside the call expression so that the plugin object stays alive until the
  // comparison has returned and its result is converted.
  std::shared_ptr<PreviewPlugins> plugins;
  return to_json_value(
      TRY(compare_through_plugin(*client, preview_plugins(call, plugins), project, left, right, path, lang)));
}

// Unlike the comparison commands, this one requires its hash: leaving it out is an error and does
// not select some other version.
ErrorOr<json> list_preview_images_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto client = TRY(call.state<ZarnClient>("client"));
  std::shared_ptr<PreviewPlugins> plugins;
  return json(TRY(list_preview_images_body(*client, preview_plugins(call, plugins), project, hash)));
}

ErrorOr<json> get_preview_data_url_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Must outlive the call below, which works through the raw pointer taken from it.
  std::shared_ptr<PreviewPlugins> plugins;
  return json(TRY(preview_through_plugin(*client, preview_plugins(call, plugins), project, hash, path)));
}

ErrorOr<json> export_preview_file_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto path = TRY(call.arg<std::string>("path"));
  auto dest = TRY(call.arg<std::string>("dest"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // The result carries no value, so the page learns of success from a null answer and of failure
  // from the error TRY returns.
  TRY(export_version_to(*client, project, hash, path, dest));
  return json(nullptr);
}

ErrorOr<json> open_file_version_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  // Fetched before the version is touched, so that a failure to get the opener ends the command
  // before open_version_for_viewing does any work.
  auto opener = TRY(app_opener(call.app()));
  TRY(open_version_for_viewing(*client, *opener, call.app().paths().data_dir, project, hash, path));
  return json(nullptr);
}

// Asks for neither a save point nor the client, so it does not depend on the ZarnClient state
// object being there.
ErrorOr<json> open_current_file_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto path = TRY(call.arg<std::string>("path"));
  auto opener = TRY(app_opener(call.app()));
  TRY(open_current_file(*opener, project, path));
  return json(nullptr);
}

ErrorOr<json> list_all_files_at_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto files = TRY(list_all_files_at(*client, project, hash));
  // The list is produced by index straight from files, without first collecting the paths in a
  // vector. The lambda holds files by reference, so files has to stay in scope for the whole call.
  return page_json_string_list(files.size(), [&](std::size_t i) { return files.path(i); });
}

// The planning counterpart of copy_version_to_latest. It sends no change event, and the plan is
// not kept here: the copy command takes its own arguments and does not receive the plan.
ErrorOr<json> plan_copy_version_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto path = TRY(call.arg<std::string>("path"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(plan_version_copy(*client, project, hash, path)));
}

// Takes the paths as one list under a single save point, so files from different save points need
// separate calls.
ErrorOr<json> plan_copy_versions_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto paths = TRY(call.arg<std::vector<std::string>>("paths"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(plan_copy_versions(*client, project, hash, paths)));
}

// Shared body of the two copy commands. They differ in how they name their files, so each reads
// its own path argument and passes a list, while the project, hash and alongside flag are read
// here from the same call.
ErrorOr<std::vector<CopyOutcome>> run_copy(const CommandCall& call, const std::vector<std::string>& paths) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto alongside = TRY(call.arg<bool>("alongside"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto outcomes = TRY(copy_versions(*client, project, hash, paths, alongside, call.app().paths().data_dir));
  // Sent only after copy_versions has succeeded as a whole. The separate outcomes are not
  // inspected, so the event goes out whatever they say.
  call.app().emit(changed_event, json(project));
  return outcomes;
}

ErrorOr<json> copy_version_to_latest_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("path"));
  auto outcomes = TRY(run_copy(call, {path}));
  // front() needs at least one outcome. The list passed in holds exactly one path, and the answer
  // is that path's outcome as a plain value, not an array of one.
  return to_json_value(outcomes.front());
}

ErrorOr<json> copy_versions_to_latest_command(const CommandCall& call) {
  auto paths = TRY(call.arg<std::vector<std::string>>("paths"));
  auto outcomes = TRY(run_copy(call, paths));
  // Starts as an explicit array because a default json value is null; an empty outcome list must
  // still reach the page as [].
  json out = json::array();
  for (const auto& outcome : outcomes) out.push_back(to_json_value(outcome));
  return out;
}

// Reads the same project and hash as restore_all_to_latest but takes no data folder and sends no
// event, so a page can ask for the plan before the restore.
ErrorOr<json> plan_restore_all_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(plan_restore_all(*client, project, hash)));
}

ErrorOr<json> restore_all_to_latest_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto summary = TRY(restore_all_to_latest(*client, project, hash, call.app().paths().data_dir));
  // Reached only when the restore returned a summary; a failure leaves through TRY above without
  // an event.
  call.app().emit(changed_event, json(project));
  return to_json_value(summary);
}

ErrorOr<json> restore_savepoint_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  // Required, with no default: a page that omits it gets an error, so the choice about discarding
  // is always made explicitly.
  auto discard = TRY(call.arg<bool>("discard"));
  auto client = TRY(call.state<ZarnClient>("client"));
  TRY(move_to_savepoint(*client, project, hash, discard));
  return json(nullptr);
}

// The merging form of restore_savepoint: it takes a conflict suffix in place of the discard flag
// and answers with a result instead of null.
ErrorOr<json> restore_savepoint_merge_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto hash = TRY(hash_arg(call, "hash"));
  auto suffix = TRY(call.arg<std::string>("conflictSuffix"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(restore_savepoint_merge(*client, project, hash, suffix)));
}

ErrorOr<json> get_recent_operation_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  // Needs no client and takes no project lock. An absent journal is an ordinary answer of null
  // here, whereas undo_recent_operation reports the same case as an error.
  auto journal = read_journal(call.app().paths().data_dir, project, unix_time_now());
  return journal ? recent_operation_json(*journal) : json(nullptr);
}

// Reads the journal afresh instead of relying on what get_recent_operation showed earlier, applies
// its steps, then reports the touched paths. They are declared outside the block because they are
// needed after the lock is gone.
ErrorOr<json> undo_recent_operation_command(const CommandCall& call) {
  auto project = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  const auto& data_dir = call.app().paths().data_dir;
  std::vector<std::string> paths;
  {
    // An open project's engine work must not interleave with the undo.
    std::optional<ProjectLock> lock;
    // Only an open project has a handle to lock; for other folders the undo goes ahead without
    // one. The optional keeps the lock past this if, up to the end of the block, so it covers both
    // reading the journal and applying it. A failed lock ends the command with nothing undone.
    if (auto open = lookup_open_project(*client, project)) lock.emplace(TRY(lock_project(open->handle)));
    auto journal = read_journal(data_dir, project, unix_time_now());
    if (!journal) return fail(codes::nothing_to_undo, "there is no operation to undo");
    paths = TRY(undo_journal_apply(data_dir, project, project, journal->steps));
  }
  // Placed after the block so that neither the marking nor the receivers of the event run while
  // this command holds the project lock.
  mark_paths_dirty(*client, project, paths);
  call.app().emit(changed_event, json(project));
  return json(paths);
}

// The bodies above have internal linkage, so this table is what makes them reachable. A new
// command needs a row here, and changing a string changes the name callers must use.
const CommandRegistration registration{{
    {"get_file_history", get_file_history_command},
    {"search_history_by_file", search_history_by_file_command},
    {"diff_file_versions", diff_file_versions_command},
    {"compare_with_plugin", compare_with_plugin_command},
    {"list_preview_images", list_preview_images_command},
    {"get_preview_data_url", get_preview_data_url_command},
    {"export_preview_file", export_preview_file_command},
    {"open_file_version", open_file_version_command},
    {"open_current_file", open_current_file_command},
    {"list_all_files_at", list_all_files_at_command},
    {"plan_copy_version", plan_copy_version_command},
    {"plan_copy_versions", plan_copy_versions_command},
    {"copy_version_to_latest", copy_version_to_latest_command},
    {"copy_versions_to_latest", copy_versions_to_latest_command},
    {"plan_restore_all", plan_restore_all_command},
    {"restore_all_to_latest", restore_all_to_latest_command},
    {"restore_savepoint", restore_savepoint_command},
    {"restore_savepoint_merge", restore_savepoint_merge_command},
    {"get_recent_operation", get_recent_operation_command},
    {"undo_recent_operation", undo_recent_operation_command},
}};

}  // namespace
}  // namespace corvane
