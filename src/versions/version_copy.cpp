/*
 * Compares files of a save point with the working folder and copies chosen ones back. The plan
 * functions only report whether each target is missing, the same or different. A copy runs under
 * the project lock: it resolves all targets, checks the space, extracts every version to a
 * temporary file and hashes it, and only then lets apply_copy_step write the undo journal and move
 * the files into place. Until that last step no existing project file has been changed, so earlier
 * failures need no roll-back.
 */
#include "versions/version_copy.hpp"

#include "base/scope_exit.hpp"
#include "core/log.hpp"
#include "core/path_safety.hpp"
#include "core/project_writes.hpp"
#include "core/temp_folders.hpp"
#include "versions/file_history.hpp"
#include "versions/undo_journal.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/status.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace corvane {
namespace fs = std::filesystem;

namespace {

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A backslash is part of a name on disk: a requested path names the file
// that holds it when the save point has one, and otherwise reads its
// backslashes as separators.
ErrorOr<std::vector<std::string>> version_paths(const ZarnClient& client, const std::string& folder,
                                                const RevisionId& hash, const std::vector<std::string>& requested) {
  std::vector<std::string> asked;
  // Only paths with a backslash are ambiguous, so a request without one needs no client call.
  for (const auto& path : requested)
    if (path.find('\\') != std::string::npos) asked.push_back(path);
  FileInfoMap held;
  if (!asked.empty()) held = TRY(zarn_file_info(client, folder, hash, asked));
  std::vector<std::string> paths;
  for (const auto& path : requested) {
    auto found = held.find(path);
    // Gives one name for each request, in the same order; plan_version_copy relies on that when it
    // takes the front. For example "a\b.txt" stays as it is if the save point holds a file of that
    // name, and otherwise becomes "a/b.txt".
    paths.push_back(found != held.end() && found->second.is_file ? path : forward_slashes(path));
  }
  return paths;
}

// A failed status query counts as "no regular file", and so does a folder at the path.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Stops at the largest value instead of wrapping, since a wrapped sum would make a huge copy look
// small to the space check. The test subtracts first so that it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::unexpected<Error> too_many_files() {
  return fail(codes::too_many_files, fmt::format("choose between 1 and {} files", copy_path_limit));
}

// The plan for one path already read as a name in the save point.
ErrorOr<SingleCopyPlan> plan_named_copy(ZarnClient& client, const std::string& folder, const RevisionId& hash,
                                        const std::string& path) {
  fs::path target = TRY(resolve_in_project(folder, path));
  auto position = TRY(read_current_and_latest(client, folder));
  SingleCopyPlan plan{position.at_latest, "missing"};
  // Nothing is extracted for a missing target, so "missing" does not show that the save point
  // holds the path.
  if (!regular_file_at(target)) return plan;
  fs::path temp = TRY(create_temp_folder("plan"));
  auto compared = [&]() -> ErrorOr<void> {
    TRY(zarn_file_write(client, folder, hash, path, temp / "v"));
    auto equal = files_equal_bounded(temp / "v", target);
    // A comparison that fails or gives no answer is reported as "differs", so "same" is stated
    // only after a successful comparison.
    plan.current = equal && *equal ? "same" : "differs";
    return {};
  }();
  std::error_code ec;
  fs::remove_all(temp, ec);
  if (!compared) return fail(std::move(compared).error());
  return plan;
}

}  // namespace

ErrorOr<SingleCopyPlan> plan_version_copy(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                          std::string_view requested) {
  std::string folder = TRY(lookup_open_project(client, project_path)).path;
  auto names = TRY(version_paths(client, folder, hash, {std::string(requested)}));
  return plan_named_copy(client, folder, hash, names.front());
}

ErrorOr<CopyPlan> plan_copy_versions(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                     const std::vector<std::string>& paths) {
  // The limit counts the requests as given, repeated paths included; copy_versions counts distinct
  // paths instead.
  if (paths.empty() || paths.size() > copy_path_limit) return too_many_files();
  CopyPlan plan;
  std::string folder = TRY(lookup_open_project(client, project_path)).path;
  auto names = TRY(version_paths(client, folder, hash, paths));
  for (const auto& path : names) {
    auto single = TRY(plan_named_copy(client, folder, hash, path));
    auto& list = single.current == "missing" ? plan.missing : single.current == "same" ? plan.same : plan.differs;
    list.push_back(path);
    // The position is read again for each path, so the plan carries the answer of the last one.
    plan.at_latest = single.at_latest;
  }
  return plan;
}

fs::path unique_sibling_path(const fs::path& project_folder, std::string_view relative_path, std::string_view suffix) {
  fs::path relative(std::string{relative_path});
  std::string name = relative.filename().string();
  auto dot = name.rfind('.');
  // A dot in first place does not start an extension: ".gitignore" is all stem. With several dots
  // the last one counts, so "a.tar.gz" has the stem "a.tar" and the extension "gz".
  bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot + 1) : std::string();
  fs::path parent = project_folder / relative.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    // With the suffix " (old-1a2b3c4d)", "cover.png" first tries "cover (old-1a2b3c4d).png" and
    // then "cover (old-1a2b3c4d) (2).png".
    std::string full_suffix = n == 1 ? std::string(suffix) : fmt::format("{} ({})", suffix, n);
    fs::path candidate = parent / (has_extension ? stem + full_suffix + "." + extension : stem + full_suffix);
    std::error_code ec;
    (void)fs::status(candidate, ec);
    // A name that does not exist sets the error code, which marks it as free. Other status errors
    // end the search as well, so the loop cannot run on over a folder that cannot be read.
    if (ec) return candidate;
  }
}

void remove_temp_files(const std::vector<CopyStep>& steps) {
  for (const auto& step : steps) {
    std::error_code ec;
    fs::remove(step.temp_file, ec);
  }
}

// Needs steps whose temporary files are already written and hashed. The outcomes list the
// unchanged files first and then the written ones, so their order can differ from that of the
// steps.
ErrorOr<std::vector<CopyOutcome>> apply_copy_step(const fs::path& project_folder, std::string_view project_path,
                                                  const RevisionId& hash, const std::vector<CopyStep>& steps,
                                                  const fs::path& data_dir) {
  std::vector<CopyOutcome> outcomes;
  // Points into the caller's steps, which must stay in place meanwhile. `existed` keeps the state
  // from before the move, when the target's presence still tells "replaced" from "created".
  struct Todo {
    const CopyStep* step;
    bool existed;
  };
  std::vector<Todo> todo;
  for (const auto& step : steps) {
    bool existed = regular_file_at(step.target);
    if (existed) {
      auto sha = hash_file(step.target);
      // A target that already has the right content is neither rewritten nor journaled. If it
      // cannot be hashed, it is treated as different and replaced.
      if (sha && *sha == step.sha) {
        outcomes.push_back({step.path, "unchanged", false});
        continue;
      }
    }
    todo.push_back({&step, existed});
  }
  // Returning before the journal begins keeps the previous operation's undo when there is nothing
  // to write.
  if (todo.empty()) return outcomes;

  std::vector<PlannedChange> changes;
  for (const Todo& item : todo)
    changes.push_back({item.step->path, item.step->target, item.existed, item.step->sha});
  undo::Journal journal = TRY(begin_undo_journal(data_dir, project_path, "copy", hash.text(), changes));

  for (std::size_t j = 0; j < todo.size(); ++j) {
    const CopyStep& step = *todo[j].step;
    if (auto moved = replace_project_file(project_folder, step.path, step.temp_file); !moved) {
      // j is the number of moves already done: if the third of five files fails, j is 2 and the
      // first two are undone. A failed roll-back is only logged, and the caller gets the error of
      // the move.
      if (auto rolled_back = roll_back_journal(data_dir, project_folder, project_path, journal, j); !rolled_back)
        log::warn("corvane::version_copy", "roll-back of a failed copy failed: {}", rolled_back.error());
      return fail(std::move(moved).error());
    }
    outcomes.push_back({step.path, step.alongside ? "alongside" : todo[j].existed ? "replaced" : "created", true});
  }
  return outcomes;
}

ErrorOr<std::vector<CopyOutcome>> copy_versions(ZarnClient& client, std::string_view project_path,
                                                const RevisionId& hash, const std::vector<std::string>& paths,
                                                bool alongside, const fs::path& data_dir) {
  // Rejects an empty or too long request before the project is looked up. Paths that differ only
  // in their slashes count once here.
  std::set<std::string> read_with_slashes;
  for (const auto& path : paths) read_with_slashes.insert(forward_slashes(path));
  if (read_with_slashes.empty() || read_with_slashes.size() > copy_path_limit) return too_many_files();
  auto project = TRY(lookup_open_project(client, project_path));
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (auto& path : TRY(version_paths(client, project.path, hash, paths)))
    if (seen.insert(path).second) distinct.push_back(std::move(path));
  // The count can grow after the names are read: "a\b" and "a/b" were one entry above, but are two
  // files if the save point holds both.
  if (distinct.size() > copy_path_limit) return too_many_files();
  const fs::path folder = project.path;
  std::vector<CopyOutcome> outcomes;
  {
    auto lock = TRY(lock_project(project.handle));
    // Read under the lock, so that another operation taking the same lock cannot move the project
    // between this check and the copy.
    auto position = TRY(read_current_and_latest(client, project.path));
    if (!position.at_latest)
      return fail(codes::not_at_latest, "not at the latest savepoint, move to the latest before copying");
    std::vector<fs::path> targets;
    for (const auto& path : distinct) targets.push_back(TRY(resolve_in_project(folder, path)));
    auto info = TRY(zarn_file_info(client, project.path, hash, distinct));

    std::uint64_t version_bytes = 0, current_bytes = 0;
    for (const auto& path : distinct) {
      auto it = info.find(path);
      if (it == info.end() || !it->second.is_file) continue;
      // Without a size the space check would work with too small a sum, so the copy stops here.
      if (!it->second.size) return fail(codes::unknown, fmt::format("file info did not report the size of {}", path));
      version_bytes = saturating_add(version_bytes, *it->second.size);
    }
    // Copies placed alongside leave the current files as they are, so no room for kept copies is
    // counted.
    if (!alongside) {
      for (const auto& target : targets) {
        std::error_code ec;
        if (!regular_file_at(target)) continue;
        auto size = fs::file_size(target, ec);
        if (!ec) current_bytes = saturating_add(current_bytes, size);
      }
    }
    TRY(ensure_space_for_undo_copy(folder, data_dir, project_path, version_bytes, current_bytes));

    std::vector<CopyStep> steps;
    // A temp file is gone once the copy is over, however it ended: those
    // moved into place are no longer there to remove.
    base::ScopeExit remove_temps([&] { remove_temp_files(steps); });
    std::vector<VersionWrite> versions;
    const std::string suffix = fmt::format(" (old-{})", hash.text().substr(0, 8));
    auto build = [&](const std::string& path) -> ErrorOr<void> {
      auto target = TRY(resolve_in_project(folder, path));
      CopyStep step{path, std::move(target), {}, {}, false};
      if (alongside && regular_file_at(step.target)) {
        fs::path sibling = unique_sibling_path(folder, path, suffix);
        fs::path relative = sibling.lexically_relative(folder);
        // The sibling's path becomes project-relative again for the journal and the outcome; one
        // that is empty or climbs out with ".." is refused.
        if (relative.empty() || *relative.begin() == "..")
          return fail(codes::invalid_path, "alongside path left the project");
        step.path = relative.string();  // made from the name on disk, byte for byte
        step.target = TRY(resolve_in_project(folder, step.path));
        step.alongside = true;
      }
      step.temp_file = TRY(project_temp_folder(folder));
      // Extraction uses the requested path even when step.path now names the sibling, which the
      // save point need not hold.
      versions.push_back({hash, path, step.temp_file});
      steps.push_back(std::move(step));
      return {};
    };
    for (const auto& path : distinct) TRY(build(path));
    TRY(zarn_file_write_many(client, project.path, versions, project.handle->closing));
    // Hashes what was really extracted. The hash decides whether a target is unchanged and goes
    // into the journal as the written content, so it must be set before apply_copy_step.
    for (auto& step : steps) {
      auto sha = hash_file(step.temp_file);
      if (!sha) return fail(codes::write_failed, sha.error().text());
      step.sha = std::move(*sha);
    }
    outcomes = TRY(apply_copy_step(folder, project_path, hash, steps, data_dir));
  }
  // Reports the paths as written, so a copy placed alongside marks its new name and not the file
  // it stands beside. Unchanged files are left out.
  std::vector<std::string> changed;
  for (const auto& outcome : outcomes)
    if (outcome.outcome != "unchanged") changed.push_back(outcome.path);
  mark_paths_dirty(client, project_path, changed);
  return outcomes;
}

nlohmann::json to_json_value(const SingleCopyPlan& plan) {
  return {{"at_latest", plan.at_latest}, {"current", plan.current}};
}

nlohmann::json to_json_value(const CopyPlan& plan) {
  return {{"at_latest", plan.at_latest}, {"missing", plan.missing}, {"same", plan.same}, {"differs", plan.differs}};
}

nlohmann::json to_json_value(const CopyOutcome& outcome) {
  return {{"path", outcome.path}, {"outcome", outcome.outcome}, {"undoable", outcome.undoable}};
}

}  // namespace corvane
