/*
 * Turns the engine's status text into sorted change lists and chooses between a quick dirty check
 * and a full scan. Both ways share the project's `needs_full_scan` flag: a full scan clears it
 * before running and sets it again on failure, and a failed dirty report sets it too. A status
 * read takes the operation lock, tries the quick run when the flag and the folder watch allow it,
 * and otherwise falls through to the full scan under the same lock. Exclusion patterns are applied
 * only to the project status, so the plain scans return unfiltered changes.
 */
#include "zarn_client/status.hpp"

#include "base/white_space.hpp"
#include "core/project_settings.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/output_lines.hpp"

#include <algorithm>

namespace corvane {

std::vector<ChangeEntry> parse_status_output(std::string_view output) {
  auto list = read_change_lines(output);
  list.sort();
  return list.to_entries();
}

// The first line that starts with "On branch " decides; if it is malformed the answer is none, and
// later lines are not tried.
std::optional<StatusHeader> parse_status_header(std::string_view output) {
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = base::trim_white_space(raw);
    if (!line.starts_with("On branch ")) continue;
    std::string_view rest = line.substr(10);
    auto marker = rest.find(" revision ");
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view branch = base::trim_white_space(rest.substr(0, marker));
    std::string_view after = rest.substr(marker + 10);
    auto arrow = after.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string_view current = after.substr(arrow + 2);
    // With two arrows the middle value counts: "On branch main revision 5 -> 7 -> 9" gives branch
    // "main" and revision "7".
    if (auto second = current.find("->"); second != std::string_view::npos) current = current.substr(0, second);
    current = base::trim_white_space(current);
    if (current.empty()) return std::nullopt;
    return StatusHeader{std::string(branch), std::string(current)};
  }
  return std::nullopt;
}

ErrorOr<ChangeList> scan_changes(const ZarnClient& client, const ProjectRef& project, const std::atomic<bool>* stop) {
  // Cleared before the run, so that a request made while it reads (a watch
  // gone incomplete meanwhile) outlives it.
  project.handle->needs_full_scan.store(false);
  auto output = run_zarn_in_pieces(client, project.path, {"status", "--scan", "--reset"}, stop);
  if (!output) {
    // A failed or stopped run has read nothing reliable, so the full scan stays owed.
    project.handle->needs_full_scan.store(true);
    return fail(std::move(output).error());
  }
  // These views point into `output`, so they must be dropped before its pieces are released.
  std::vector<std::string_view> pieces(output->begin(), output->end());
  auto list = read_change_lines(pieces);
  // The output of a first scan is as large as its list: not held while the list sorts.
  pieces = {};
  *output = OutputPieces();
  list.sort();
  return list;
}

ErrorOr<std::vector<ChangeEntry>> scan_status(const ZarnClient& client, const ProjectRef& project,
                                              const std::atomic<bool>* stop) {
  return TRY(scan_changes(client, project, stop)).to_entries();
}

ErrorOr<std::vector<ChangeEntry>> read_project_status(ZarnClient& client, std::string_view project_path) {
  auto patterns = effective_excluded_patterns(client.settings_path(), std::filesystem::path(project_path));
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  const auto& watch_is_whole = engine_client_hooks().watch_is_whole;
  // An unset hook counts as a whole watch, leaving the flag alone to decide.
  if (!project.handle->needs_full_scan.load() && (!watch_is_whole || watch_is_whole(project.path))) {
    auto quick = TRY(run_zarn(client, project.path, {"status", "--check-dirty"}));
    auto changes = filter_excluded_changes(parse_status_output(quick), patterns);
    // A folder listed as deleted, say "docs/", that is a directory on disk again proves the quick
    // answer stale. Testing after the filter keeps excluded folders from forcing a full scan.
    bool stale = std::any_of(changes.begin(), changes.end(), [&](const ChangeEntry& entry) {
      if (entry.kind != "deleted" || !entry.path.ends_with('/')) return false;
      std::string_view folder = entry.path;
      while (folder.ends_with('/')) folder.remove_suffix(1);
      std::error_code ec;
      return std::filesystem::is_directory(std::filesystem::path(project.path) / folder, ec);
    });
    if (!stale) return changes;
  }
  return filter_excluded_changes(TRY(scan_changes(client, project)), patterns).to_entries();
}

void mark_paths_dirty(ZarnClient& client, std::string_view project_path, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto project = lookup_open_project(client, project_path);
  if (!project) return;
  auto lock = lock_project(project->handle);
  // A full scan still owed will read the whole folder, so naming single paths would add nothing.
  if (!lock || project->handle->needs_full_scan.load()) return;
  std::vector<std::string> args{"dirty"};
  args.insert(args.end(), paths.begin(), paths.end());
  if (!run_zarn(client, project->path, std::move(args))) project->handle->needs_full_scan.store(true);
}

}  // namespace corvane
