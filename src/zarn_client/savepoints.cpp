#include "zarn_client/savepoints.hpp"

#include "base/civil_time.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "core/project_settings.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/status.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {
namespace {

constexpr std::string_view log_target = "corvane::zarn_client";
constexpr std::string_view savepoint_cancelled = "savepoint creation was cancelled";

enum class NothingLeft { Fails, CountsAsDone };

// The engine's warning for a file it left unstaged because it changed while it was read.
constexpr std::string_view left_unsaved = "changed while it was read, left unsaved: ";

// The paths the engine left unstaged so, from one run's warnings.
void note_left_unsaved(const EngineRunNotes& notes, std::vector<std::string>& left) {
  for (const auto& warning : notes.warnings)
    if (warning.starts_with(left_unsaved)) left.push_back(warning.substr(left_unsaved.size()));
}

// A save point that found nothing to record once the files that never held still were left out:
// not "nothing changed", which the status would belie.
ErrorOr<std::string> nothing_but_restless(ErrorOr<std::string> committed, const std::vector<std::string>& left) {
  if (committed || left.empty() || !has_code(committed.error(), codes::nothing_staged)) return committed;
  if (left.size() == 1) return fail(codes::savepoint_source_changed, fmt::format("{} changed while it was read and stays unsaved", left.front()));
  return fail(codes::savepoint_source_changed,
              fmt::format("{} and {} more changed while they were read and stay unsaved", left.front(), left.size() - 1));
}

// A stage or commit run that found the disk full answers like the space check
// before it: what the save point was estimated to need, and what is free now.
ErrorOr<std::string> with_space_figures(ErrorOr<std::string> run, const std::string& folder, std::uint64_t needed) {
  if (run || !has_code(run.error(), codes::insufficient_disk_space)) return run;
  log::warn(log_target, "the disk ran full while recording a savepoint: {}", run.error());
  auto free = free_space_for_path(folder);
  return fail(codes::insufficient_disk_space, fmt::format("{}|{}", format_byte_size(needed), format_byte_size(free ? *free : 0)));
}

// Steps under the operation lock; the caller holds the claim. None when
// nothing is left to save and that counts as done.
ErrorOr<std::optional<SavepointCreated>> record_savepoint(ZarnClient& client, const ProjectRef& project,
                                                          const std::string& message,
                                                          const std::optional<std::string>& locale, NothingLeft nothing,
                                                          const EngineProgress& progress = {}) {
  auto lock = TRY(lock_project(project.handle));
  const std::string& folder = project.path;
  auto position = TRY(read_current_and_latest(client, folder));
  if (!position.at_latest) return fail(codes::not_at_latest, "not at the latest savepoint, move to the latest before saving");
  auto found = TRY(changes_to_record(client, project, position.latest.empty(), locale, &project.handle->cancel_requested));
  if (!found) {
    if (nothing == NothingLeft::CountsAsDone) return std::optional<SavepointCreated>{};
    return fail(codes::nothing_staged, "Nothing staged");
  }
  auto output = TRY(with_space_figures(
      stage_and_commit(client, folder, project.handle->cancel_requested, collect_stageable_paths(std::move(found->changes)),
                       message, position.latest, stage_batch_paths, progress),
      folder, found->needed_bytes));
  auto record = record_commit_result(output, message);
  if (!record) {
    // Read the new head instead of reporting a save point without a hash.
    auto head = read_branch_head(client, folder);
    if (head && *head) {
      record = **head;
      if (record->message.empty()) record->message = message;
      if (record->timestamp.empty()) record->timestamp = commit_timestamp();
    } else {
      log::warn(log_target, "the new savepoint of {} could not be read back after its commit", folder);
      record = SavepointInfo{"", message, commit_timestamp()};
    }
  }
  SavepointCreated created{std::move(*record), std::nullopt};
  if (project_has_remote(folder)) {
    if (auto& push = engine_client_hooks().push_after_commit) created.sync_warning = push(client, folder);
  }
  return std::optional<SavepointCreated>(std::move(created));
}

}  // namespace

ErrorOr<std::optional<ChangesToRecord>> changes_to_record(const ZarnClient& client, const ProjectRef& project,
                                                          bool first_savepoint, const std::optional<std::string>& locale,
                                                          const std::atomic<bool>* cancel) {
  const std::string& folder = project.path;
  auto patterns = effective_excluded_patterns(client.settings_path(), folder);
  auto scan = [&]() -> ErrorOr<ChangeList> {
    auto scanned = scan_changes(client, project, cancel);
    if (!scanned && cancel && cancel->load()) return fail(codes::cancelled, savepoint_cancelled);
    return filter_excluded_changes(TRY(std::move(scanned)), patterns);
  };
  ChangesToRecord found{TRY(scan()), 0};
  if (found.changes.empty()) return std::optional<ChangesToRecord>{};
  auto estimate = TRY(measure_savepoint_space(folder, found.changes, first_savepoint));
  found.needed_bytes = estimate.needed_bytes;
  if (!first_savepoint) {
    TRY(check_free_space(estimate.needed_bytes, estimate.free_bytes));
    return std::optional<ChangesToRecord>(std::move(found));
  }
  TRY(show_disk_space_dialog(locale, folder, estimate));
  auto again = TRY(measure_savepoint_space(folder, found.changes, false));
  TRY(check_free_space(again.needed_bytes, again.free_bytes));
  found.changes = {};  // the first list is not held beside the second
  found.changes = TRY(scan());
  if (found.changes.empty()) return std::optional<ChangesToRecord>{};
  auto last = TRY(measure_savepoint_space(folder, found.changes, false));
  TRY(check_free_space(last.needed_bytes, last.free_bytes));
  found.needed_bytes = last.needed_bytes;
  return std::optional<ChangesToRecord>(std::move(found));
}

nlohmann::json to_json_value(const SavepointCreated& created) {
  return {{"savepoint", to_json_value(created.savepoint)},
          {"sync_warning", created.sync_warning ? nlohmann::json(*created.sync_warning) : nlohmann::json(nullptr)}};
}

SavepointClaim::SavepointClaim(ProjectHandlePtr handle) : handle_(std::move(handle)) {
  handle_->cancel_requested.store(false);
}

SavepointClaim::~SavepointClaim() {
  if (!handle_) return;
  handle_->cancel_requested.store(false);
  handle_->save_in_progress.store(false);
  handle_->save_in_progress.notify_all();
}

ErrorOr<SavepointClaim> SavepointClaim::try_take(const ProjectHandlePtr& handle) {
  if (handle->save_in_progress.exchange(true))
    return fail(codes::savepoint_in_progress, "a save point is already being recorded for this project");
  return SavepointClaim(handle);
}

SavepointClaim SavepointClaim::take_waiting(const ProjectHandlePtr& handle, bool& waited) {
  waited = false;
  while (handle->save_in_progress.exchange(true)) {
    waited = true;
    handle->save_in_progress.wait(true);
  }
  return SavepointClaim(handle);
}

std::string savepoint_message(const std::string& message, const std::optional<std::string>& locale) {
  if (!base::trim_white_space(message).empty()) return message;
  bool ja = locale && locale->size() >= 2 && locale->starts_with("ja");
  return ja ? "保存ポイント" : "Savepoint";
}

ErrorOr<SavepointCreated> make_savepoint(ZarnClient& client, std::string_view project_path, const std::string& message,
                                         const std::optional<std::string>& dialog_locale, const EngineProgress& progress) {
  TRY(check_savepoint_message(message));
  auto project = TRY(lookup_open_project(client, project_path));
  auto claim = TRY(SavepointClaim::try_take(project.handle));
  auto created = TRY(record_savepoint(client, project, message, dialog_locale, NothingLeft::Fails, progress));
  return std::move(*created);
}

ErrorOr<std::optional<SavepointCreated>> create_backup_savepoint(ZarnClient& client, std::string_view project_path,
                                                                 const std::optional<std::string>& dialog_locale) {
  auto project = TRY(lookup_open_project(client, project_path));
  bool waited = false;
  auto claim = SavepointClaim::take_waiting(project.handle, waited);
  auto made = record_savepoint(client, project, "初回の記録", dialog_locale,
                               waited ? NothingLeft::CountsAsDone : NothingLeft::Fails);
  // Another Corvane (its own data folder, so no claim of ours) may have
  // recorded the folder's first save point between our scan and our commit:
  // then there is a history, and nothing is left to make.
  if (!made && has_code(made.error(), codes::nothing_staged)) {
    auto position = read_position(client, project_path);
    if (position && !position->latest.empty()) return std::optional<SavepointCreated>{};
  }
  return made;
}

void cancel_savepoint(ZarnClient& client, std::string_view project_path) {
  auto project = lookup_open_project(client, project_path);
  if (project && project->handle->save_in_progress.load()) project->handle->cancel_requested.store(true);
}

namespace {

// Every live handle: the open projects' and those a closed folder's work
// still holds.
std::vector<ProjectHandlePtr> live_handles(ZarnClient& client) {
  std::lock_guard lock(client.registry_lock);
  std::vector<ProjectHandlePtr> handles;
  for (const auto& [path, weak] : client.registry)
    if (auto handle = weak.lock()) handles.push_back(std::move(handle));
  return handles;
}

}  // namespace

void cancel_every_savepoint(ZarnClient& client) {
  for (const auto& handle : live_handles(client))
    if (handle->save_in_progress.load()) handle->cancel_requested.store(true);
}

bool any_savepoint_in_progress(ZarnClient& client) {
  return std::ranges::any_of(live_handles(client), [](const ProjectHandlePtr& handle) { return handle->save_in_progress.load(); });
}

std::vector<PathRun> stage_batches(const PathList& paths, std::size_t max_paths, std::size_t max_bytes) {
  std::vector<PathRun> batches;
  std::size_t start = 0, bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t cost = paths[i].size() + 1;
    if (i > start && (i - start >= max_paths || bytes + cost > max_bytes)) {
      batches.push_back({start, i - start});
      start = i;
      bytes = 0;
    }
    bytes += cost;
  }
  if (start < paths.size()) batches.push_back({start, paths.size() - start});
  return batches;
}

ErrorOr<void> check_savepoint_message(std::string_view message) {
  if (message.find('\0') != std::string_view::npos)
    return fail(codes::invalid_message, "a save point's note cannot hold a NUL character");
  return {};
}

ErrorOr<std::string> stage_and_commit(const ZarnClient& client, const std::string& folder, const std::atomic<bool>& cancel,
                                      const PathList& paths, const std::string& message, std::string_view head_before,
                                      std::size_t batch_paths, const EngineProgress& progress) {
  constexpr std::size_t max_batch_bytes = 4u << 20;
  // The last batch rides with the commit: a save point of a few paths is one engine run.
  auto batches = stage_batches(paths, std::max<std::size_t>(batch_paths, 1), max_batch_bytes);
  PathRun last;
  if (!batches.empty()) {
    last = batches.back();
    batches.pop_back();
  }
  bool ran = false;  // before the first run nothing is staged
  auto cancelled = [&] {
    return fail(ran ? cancel_staged_savepoint(client, folder) : Error(codes::cancelled, savepoint_cancelled));
  };
  // A run counts its own batch; the save point's count runs on across the batches.
  auto notes_for = [&](const PathRun& batch) {
    EngineRunNotes notes;
    if (progress)
      notes.progress = [&, first = batch.first](std::uint64_t done, std::uint64_t) { progress(first + done, paths.size()); };
    return notes;
  };
  auto args = [&](std::vector<std::string> args) {
    if (progress) args.push_back("--progress");
    return args;
  };
  std::vector<std::string> left;
  for (const auto& batch : batches) {
    if (cancel.load()) return cancelled();
    ran = true;
    auto notes = notes_for(batch);
    auto staged = run_zarn(client, folder, args({"stage", "--scan", "--stdin"}), paths.nul_joined(batch.first, batch.count),
                           &cancel, &notes);
    if (!staged && cancel.load()) return cancelled();
    TRY(staged);
    note_left_unsaved(notes, left);
  }
  if (cancel.load()) return cancelled();
  ran = true;
  std::string input = message;
  input += '\0';
  input += paths.nul_joined(last.first, last.count);
  EngineRunNotes notes = notes_for(last);
  auto committed = run_zarn(client, folder, args({"commit", "--stage-stdin"}), input, &cancel, &notes);
  note_left_unsaved(notes, left);
  if (committed || !cancel.load()) return nothing_but_restless(std::move(committed), left);
  auto cleared = cancel_staged_savepoint(client, folder);
  // A commit that stopped did so before its last step and moved nothing. One killed after that
  // step (a stop there is not heeded) has moved the branch, and the clearing run, a writing one,
  // has finished what it left.
  if (notes.ended_when_stopped) return fail(std::move(cleared));
  // One run reads the head: the current branch is the engine's to find.
  auto newest = run_zarn(client, folder, {"history", "--head", "1"});
  auto records = newest ? parse_history_record(*newest) : std::vector<SavepointInfo>{};
  if (!records.empty() && records.front().hash != head_before) return std::string();
  return fail(std::move(cleared));
}

Error cancel_staged_savepoint(const ZarnClient& client, const std::string& folder) {
  auto result = run_zarn(client, folder, {"unstage", "--all"});
  if (!result) {
    log::error(log_target, "unstage failed after cancelling savepoint: {}", result.error());
    return Error(codes::cancel_unstage_failed, result.error().text());
  }
  return Error(codes::cancelled, savepoint_cancelled);
}

bool is_stageable_change(const ChangeList& changes, ChangeView entry) {
  if (entry.kind == ChangeKind::Deleted || entry.path.empty() || !entry.path.ends_with('/')) return true;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::string_view other = changes[i].path;
    if (other.size() > entry.path.size() && other.starts_with(entry.path)) return false;
  }
  return true;
}

PathList collect_stageable_paths(ChangeList changes) {
  // In byte order a folder's inner paths follow it directly, so one look
  // past each folder entry does the work of is_stageable_change without
  // comparing every pair (a first save point can list 200,000 paths).
  std::vector<bool> taken(changes.size());
  {
    std::vector<std::string_view> sorted;
    sorted.reserve(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) sorted.push_back(changes[i].path);
    std::sort(sorted.begin(), sorted.end());
    auto holds_another_change = [&](std::string_view folder) {
      auto it = std::upper_bound(sorted.begin(), sorted.end(), folder);
      return it != sorted.end() && it->starts_with(folder);
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
      auto entry = changes[i];
      bool folder = entry.kind != ChangeKind::Deleted && !entry.path.empty() && entry.path.ends_with('/');
      taken[i] = !folder || !holds_another_change(entry.path);
    }
  }
  std::size_t count = 0, bytes = 0;
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (taken[i]) {
      ++count;
      bytes += changes[i].path.size() + 1;
    }
  PathList paths;
  paths.reserve(count, bytes);
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (taken[i]) paths.push_back(changes[i].path);
  changes = {};  // a parameter outlives the call: the staging runs would hold it
  return paths;
}

std::optional<SavepointInfo> record_commit_result(std::string_view output, const std::string& message) {
  auto records = parse_history_record(output);
  if (records.empty()) return std::nullopt;
  SavepointInfo info = records.back();
  if (info.message.empty()) info.message = message;
  if (info.timestamp.empty()) info.timestamp = commit_timestamp();
  return info;
}

std::string commit_timestamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto days = std::chrono::floor<std::chrono::days>(now);
  base::CivilDate date = base::civil_from_days(days.time_since_epoch().count());
  std::chrono::hh_mm_ss clock(now - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::optional<std::string> file_extension_lower(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace corvane
