/*
 * Brings old contents back into a project folder in three ways: writing an old savepoint's files
 * over the latest state, resetting the folder to a savepoint, and resetting it while carrying
 * unsaved edits across. The functions that do this work take the project lock before they read
 * history, position or status. The restore replays the history, picks files to write or delete,
 * stages versions in temp files and applies them under an undo journal. The merge copies the
 * edits, moves added files aside, resets, then reapplies the edits or records conflicts. Attempted
 * resets and successful restores set `needs_full_scan` on the project handle.
 */
#include "versions/version_restore.hpp"

#include "base/errno_text.hpp"
#include "base/scope_exit.hpp"
#include "core/log.hpp"
#include "core/path_safety.hpp"
#include "core/project_writes.hpp"
#include "core/project_settings.hpp"
#include "core/temp_folders.hpp"
#include "versions/file_history.hpp"
#include "versions/undo_journal.hpp"
#include "versions/version_copy.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Follows links, so a link to a regular file counts. A missing path or a failed lookup gives false
// rather than an error.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// The sum stops at the largest value instead of wrapping, so that an enormous total cannot look
// small to a free-space check. With b = 5 and a one below the maximum, a is greater than the
// maximum minus 5 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing entry, a folder or a size that cannot be read counts as 0, so callers can add up
// targets that may not exist.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!regular_file_at(path)) return 0;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::vector<std::string> excluded_patterns_of(const ZarnClient& client, const std::string& folder) {
  return effective_excluded_patterns(client.settings_path(), fs::path(folder));
}

// Works on the text of the paths without looking at the disk. With folder /p, /p/a/b.txt gives
// a/b.txt, while /q/x would give ../q/x and is therefore returned whole.
std::string relative_text(const fs::path& path, const fs::path& folder) {
  fs::path relative = path.lexically_relative(folder);
  // The path is made from names on disk: a backslash in it belongs to a name,
  // and its bytes stay as they are (the page gets them escaped, not replaced).
  return (relative.empty() || *relative.begin() == ".." ? path : relative).string();
}

// A regular file reached from the project folder through real folders only:
// a link anywhere on the way could make a removal land outside the project.
bool plain_file_below(const fs::path& folder, std::string_view relative) {
  auto clean = validate_relative_path(relative);
  if (!clean) return false;
  fs::path current = folder;
  for (auto it = clean->begin(); it != clean->end(); ++it) {
    current /= *it;
    std::error_code ec;
    // symlink_status does not follow the entry itself, which is why each step of the path is asked
    // in turn. For a/b.txt, a must be a real directory and b.txt a regular file; a missing entry
    // or a link has another type and ends the walk with false.
    auto type = fs::symlink_status(current, ec).type();
    bool last = std::next(it) == clean->end();
    if (type != (last ? fs::file_type::regular : fs::file_type::directory)) return false;
  }
  return true;
}

// A folder only this user can enter; no .tmp suffix, so that the clean-up
// of a project's temporary items never takes it.
ErrorOr<fs::path> make_private_folder(const fs::path& folder) {
  // mkdir fails when the name exists, so a folder that is already there is never taken over.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return fail(codes::write_failed, fmt::format("cannot create a temp folder: {}", base::errno_text()));
  return folder;
}

// The merge move's copies of the unsaved edits live in the project's
// `.corvane`: on the same volume as the files, and out of reach of the
// clean-ups of temporary folders, since after a failed move they may be the
// only copies left.
ErrorOr<fs::path> make_merge_folder(const fs::path& project) {
  // Only the stem of the temp name is used, to name the folder; the folder itself sits directly in
  // `.corvane`, not beside the temp files.
  fs::path name = TRY(project_temp_folder(project));
  return make_private_folder(project / ".corvane" / ("merge-" + name.stem().string()));
}

}  // namespace

// ---- Restoring the whole folder ------------------------------------------

ErrorOr<RestoreBasis> plan_restore(const ZarnClient& client, const std::string& folder, ProjectHandle& handle,
                                   const RevisionId& hash) {
  // Replays the savepoints' changes while keeping the set of paths present so far. The set is
  // copied once the target is reached, and paths touched after that also go into changed_since. If
  // the target leaves a and b, and the next savepoint modifies a, deletes b and adds c, the result
  // is files_at_target {a, b}, files_at_latest {a, c} and changed_since {a, b, c}.
  auto history = TRY(read_branch_history(client, folder, handle));
  // The replay relies on this order: a path must be added before a later change can remove it, and
  // the last element is taken as the latest savepoint.
  std::reverse(history.begin(), history.end());
  // An empty history fails here too, so back() below has an element to return.
  if (std::none_of(history.begin(), history.end(), [&](const SavepointInfo& s) { return s.hash == hash.text(); }))
    return fail(codes::unknown_revision, "the savepoint is not in this history");
  RestoreBasis basis;
  basis.latest = history.back().hash;
  std::set<std::string> present;
  bool after_target = false;
  for (const auto& savepoint : history) {
    auto revision = TRY(RevisionId::parse(savepoint.hash));
    auto delta = TRY(read_savepoint_delta(client, folder, handle, revision));
    for (const auto& change : parse_delta_changes(*delta)) {
      // Letters other than A, M and D leave the set as it is.
      if (change.letter == 'A' || change.letter == 'M') {
        present.insert(change.path);
        if (after_target) basis.changed_since.insert(change.path);
      } else if (change.letter == 'D') {
        // A deletion may name a file or a folder, so the path and everything below it leave the
        // set. Names that share the start can sort in between: for a deleted "a", the set may hold
        // "a", "a-b", "a/x" and "a0" in that order. "a-b" is stepped over because '-' sorts before
        // '/', "a/x" is erased, and "a0" sorts after "a/" and ends the loop.
        const std::string prefix = change.path + "/";
        for (auto it = present.lower_bound(change.path); it != present.end();) {
          if (*it != change.path && !it->starts_with(prefix)) {
            if (*it > prefix) break;
            ++it;
            continue;
          }
          // Must come before the erase, which invalidates the iterator that names the path.
          if (after_target) basis.changed_since.insert(*it);
          it = present.erase(it);
        }
        // The deleted path itself is recorded even when the set did not hold it, as can happen
        // with a folder.
        if (after_target) basis.changed_since.insert(change.path);
      }
    }
    // Checked after the savepoint's own changes were applied: the target's changes belong to
    // files_at_target and do not count as changed since.
    if (savepoint.hash == hash.text()) {
      basis.files_at_target = present;
      after_target = true;
    }
  }
  basis.files_at_latest = std::move(present);
  return basis;
}

// Entries whose path ends in '/' are dropped, so the callers get changes to files and not to
// folders.
ErrorOr<std::vector<ChangeEntry>> rescan_before_restore(const ZarnClient& client, const ProjectRef& project,
                                                        const std::vector<std::string>& patterns) {
  std::vector<ChangeEntry> out;
  for (auto& entry : filter_excluded_changes(TRY(scan_status(client, project)), patterns))
    if (!entry.path.ends_with('/')) out.push_back(std::move(entry));
  return out;
}

// Asks for the hashes in runs of at most file_info_batch paths, which bounds the argument list of
// a single command, and joins the records by path. Two full batches and one more path make three
// runs; an empty list runs nothing and gives an empty map. A run that fails discards the records
// gathered so far.
ErrorOr<FileInfoMap> zarn_file_hash(const ZarnClient& client, const std::string& folder,
                                    const std::vector<std::string>& paths) {
  FileInfoMap records;
  for (std::size_t start = 0; start < paths.size(); start += file_info_batch) {
    std::vector<std::string> args{"file", "hash"};
    auto end = std::min(paths.size(), start + file_info_batch);
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(start),
                paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto output = TRY(run_zarn(client, folder, std::move(args)));
    for (auto& [path, record] : parse_file_info(output)) records[path] = record;
  }
  return records;
}

// Works out what a restore would do without touching the project's files. The comparison is
// between the two savepoints; unsaved changes are reported in their own list and do not influence
// the added, modified and deleted ones.
ErrorOr<RestorePlan> plan_restore_all(ZarnClient& client, std::string_view project_path, const RevisionId& hash) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  auto position = TRY(read_current_and_latest(client, project.path));
  RestorePlan plan;
  // Away from the latest savepoint the plan goes back before the history or the unsaved changes
  // are read.
  if (!position.at_latest) return plan;
  auto basis = TRY(plan_restore(client, project.path, *project.handle, hash));
  auto patterns = excluded_patterns_of(client, project.path);
  plan.unsaved = TRY(rescan_before_restore(client, project, patterns));
  plan.at_latest = true;
  // The unsaved changes are filled in by now, so the caller gets them even when there is nothing
  // to restore.
  if (hash.text() == basis.latest) {
    plan.already_latest = true;
    return plan;
  }
  ExcludeMatcher matcher(patterns);
  auto paths = filter_excluded_restore_entries(basis.changed_since, matcher);
  std::vector<std::string> at_target, at_latest;
  for (const auto& path : paths) {
    // A path can go into both queries, into one, or into neither, for instance when it was added
    // after the target and deleted again before the latest savepoint.
    if (basis.files_at_target.contains(path)) at_target.push_back(path);
    if (basis.files_at_latest.contains(path)) at_latest.push_back(path);
  }
  auto target_info = TRY(zarn_file_info(client, project.path, hash, at_target));
  auto latest_revision = TRY(RevisionId::parse(basis.latest));
  auto latest_info = TRY(zarn_file_info(client, project.path, latest_revision, at_latest));
  for (const auto& path : paths) {
    auto t = target_info.find(path);
    auto l = latest_info.find(path);
    // The replayed set and the engine's record must agree that the path is there, and the record
    // must be a file; a folder is left out of the three lists.
    bool in_target = t != target_info.end() && basis.files_at_target.contains(path) && t->second.is_file;
    bool in_latest = l != latest_info.end() && basis.files_at_latest.contains(path) && l->second.is_file;
    if (in_target && in_latest) {
      // A hash missing on either side counts as a difference. A file that was changed after the
      // target and later changed back has equal hashes and appears in no list.
      if (!(t->second.hash && l->second.hash && *t->second.hash == *l->second.hash)) plan.modified.push_back(path);
    } else if (in_latest) {
      // The lists are named for what the restore does: a file that exists only at the latest
      // savepoint would be deleted, and one that exists only at the target would be added.
      plan.deleted.push_back(path);
    } else if (in_target) {
      plan.added.push_back(path);
    }
  }
  return plan;
}

// Applies the items in the order given and does not sort them, so the caller must pass the
// deletions first. The first failure stops the work and starts a roll-back of the steps already
// done.
ErrorOr<RestoreSummary> apply_restore_step(const fs::path& project_folder, std::string_view project_path,
                                           const RevisionId& hash, const std::vector<RestoreItem>& items,
                                           const fs::path& data_dir) {
  // Describes each item as it stands before anything is changed: whether a regular file is there
  // now, and the hash of what will be written, or no hash for a deletion. The list runs parallel
  // to the items, and journal.steps is later read with the same index.
  std::vector<PlannedChange> changes;
  for (const RestoreItem& item : items)
    changes.push_back({item.path, item.target, regular_file_at(item.target),
                       item.is_write ? std::optional<std::string>(item.sha) : std::nullopt});
  // The journal has to exist before the first file changes, since the roll-back below works from
  // it. If it cannot be started, nothing has been touched.
  undo::Journal journal = TRY(begin_undo_journal(data_dir, project_path, "restore", hash.text(), changes));

  // The deletions come first, and each takes the folders it empties with
  // it: a file that comes back where a folder stands now finds its place
  // free, and a folder that comes back where a file stands now is made only
  // once that file is gone.
  RestoreSummary summary;
  for (std::size_t j = 0; j < items.size(); ++j) {
    const RestoreItem& item = items[j];
    ErrorOr<void> changed;
    if (item.is_write) {
      const FilePlacement placed = place_project_file(project_folder, item.path, item.temp_file);
      if (placed.error)
        changed = fail(codes::write_failed, fmt::format("cannot write {}: {}", item.path, placed.error.message()));
    } else if (auto error = remove_project_file(project_folder, item.path, true)) {
      changed = fail(codes::write_failed, fmt::format("cannot delete {}: {}", item.path, error.message()));
    }
    if (!changed) {
      // Since the failed item ends the loop, j is also the number of items already completed: a
      // failure at the third item passes 2. A roll-back that fails as well is only logged, and the
      // caller still gets the error that caused it.
      if (auto rolled_back = roll_back_journal(data_dir, project_folder, project_path, journal, j); !rolled_back)
        log::warn("corvane::version_restore", "roll-back of a failed restore failed: {}", rolled_back.error());
      return fail(std::move(changed).error());
    }
    // A write whose journal step has a backup replaced a file and counts as modified; without one
    // it counts as added.
    if (!item.is_write)
      ++summary.deleted;
    else if (journal.steps[j].backup)
      ++summary.modified;
    else
      ++summary.added;
  }
  return summary;
}

namespace {

// A path the restore may change, as it stands in the folder now.
struct RestoreCandidate {
  std::string path;
  fs::path target;
  // Taken with regular_file_at when the candidate is made; it decides whether the current file is
  // hashed, and whether a file the save point lacks is deleted.
  bool regular;
};

// The deletions are finished items, while the writes stay candidates until read_restore_versions
// gives them a temp file and a hash.
struct RestoreChanges {
  std::vector<RestoreCandidate> writes;
  std::vector<RestoreItem> deletes;
  FileInfoMap at_target;  // the save point's records of the candidates it holds
};

// Every path changed since the save point, and every unsaved change, that
// the exclusions leave to the restore and that lies inside the project.
ErrorOr<std::vector<RestoreCandidate>> restore_candidates(const ZarnClient& client, const ProjectRef& project,
                                                          const RestoreBasis& basis,
                                                          const std::vector<std::string>& patterns) {
  // The set merges the two sources, so a path that was both saved since the target and edited
  // afterwards becomes one candidate.
  std::set<std::string> paths = basis.changed_since;
  for (const auto& entry : TRY(rescan_before_restore(client, project, patterns))) paths.insert(entry.path);
  ExcludeMatcher matcher(patterns);
  std::vector<RestoreCandidate> candidates;
  for (const auto& path : paths) {
    // The scan's entries were filtered already; this check is needed for the paths that come from
    // the history.
    if (matcher.is_excluded(path)) continue;
    auto target = resolve_in_project(fs::path(project.path), path);
    // A path that does not resolve inside the project is passed over and does not fail the
    // restore.
    if (!target) continue;
    bool regular = regular_file_at(*target);
    candidates.push_back({path, std::move(*target), regular});
  }
  return candidates;
}

// A candidate the save point holds as a file is written unless the file
// there now has its bytes; one it does not hold is deleted.
ErrorOr<RestoreChanges> choose_restore_changes(const ZarnClient& client, const std::string& folder,
                                               const RevisionId& hash, const RestoreBasis& basis,
                                               std::vector<RestoreCandidate> candidates) {
  // Two separate questions: what the save point holds at the path, and what the file in the folder
  // hashes to now. The second asks about the folder and not the latest savepoint, so unsaved edits
  // are seen as differences.
  std::vector<std::string> wanted_query, hash_query;
  for (const auto& candidate : candidates) {
    if (basis.files_at_target.contains(candidate.path)) wanted_query.push_back(candidate.path);
    if (candidate.regular) hash_query.push_back(candidate.path);
  }
  RestoreChanges changes;
  changes.at_target = TRY(zarn_file_info(client, folder, hash, wanted_query));
  auto current = TRY(zarn_file_hash(client, folder, hash_query));
  for (auto& candidate : candidates) {
    auto it = changes.at_target.find(candidate.path);
    bool wanted = it != changes.at_target.end() && basis.files_at_target.contains(candidate.path) && it->second.is_file;
    // A missing hash on either side counts as different, so the file is written again. A file with
    // the save point's bytes is left alone, a regular file the save point lacks is deleted, and a
    // candidate that is neither wanted nor a regular file needs no change.
    if (wanted) {
      auto now = current.find(candidate.path);
      bool same = candidate.regular && now != current.end() && it->second.hash && now->second.hash &&
                  *it->second.hash == *now->second.hash;
      if (!same) changes.writes.push_back(std::move(candidate));
    } else if (candidate.regular) {
      changes.deletes.push_back({false, candidate.path, candidate.target, {}, {}});
    }
  }
  return changes;
}

// Room for the versions to write and for the undo copies of what they
// replace or delete.
ErrorOr<void> ensure_space_for_restore(const RestoreChanges& changes, const fs::path& folder,
                                       const fs::path& data_dir, std::string_view project_path) {
  // version_bytes adds up the contents to be written and current_bytes the files that get undo
  // copies. Replacing a 10 MB file with a 4 MB version and deleting a 3 MB file gives 4 MB and 13
  // MB.
  std::uint64_t version_bytes = 0, current_bytes = 0;
  for (const auto& write : changes.writes) {
    // at() finds a record because a candidate becomes a write only when at_target holds one for
    // its path.
    const auto& record = changes.at_target.at(write.path);
    // An unknown size is an error; counting it as 0 would let the space check pass on a total that
    // is too low.
    if (!record.size) return fail(codes::unknown, fmt::format("file info did not report the size of {}", write.path));
    version_bytes = saturating_add(version_bytes, *record.size);
    current_bytes = saturating_add(current_bytes, size_or_zero(write.target));
  }
  for (const auto& item : changes.deletes) current_bytes = saturating_add(current_bytes, size_or_zero(item.target));
  return ensure_space_for_undo_copy(folder, data_dir, project_path, version_bytes, current_bytes);
}

// Reads each version to write into a temp file of the project and appends
// its item, with the hash the undo journal records.
ErrorOr<void> read_restore_versions(ZarnClient& client, const ProjectRef& project, const RevisionId& hash,
                                    const std::vector<RestoreCandidate>& writes, std::vector<RestoreItem>& items) {
  // Runs in three passes: name a temp file for each version, have the engine write them in one
  // call, then hash the results. Items are appended behind those already in the list, which keeps
  // the caller's deletions in front.
  const fs::path folder = project.path;
  std::vector<VersionWrite> versions;
  for (const auto& write : writes) {
    fs::path temp = TRY(project_temp_folder(folder));
    // The item is listed before its temp file is written, so the caller's clean-up knows the file
    // even if the engine fails halfway.
    items.push_back({true, write.path, write.target, temp, {}});
    versions.push_back({hash, write.path, temp});
  }
  TRY(zarn_file_write_many(client, project.path, versions, project.handle->closing));
  for (auto& item : items) {
    // The deletions share the list but have no temp file to hash.
    if (!item.is_write) continue;
    auto sha = hash_file(item.temp_file);
    if (!sha) return fail(codes::write_failed, sha.error().text());
    item.sha = std::move(*sha);
  }
  return {};
}

}  // namespace

ErrorOr<RestoreSummary> restore_all_to_latest(ZarnClient& client, std::string_view project_path,
                                              const RevisionId& hash, const fs::path& data_dir) {
  // The lock is held from before the position is read until the function returns, so the plan and
  // the writes see one state as far as other holders of the lock are concerned.
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  const fs::path folder = project.path;
  auto position = TRY(read_current_and_latest(client, project.path));
  if (!position.at_latest)
    return fail(codes::not_at_latest, "not at the latest savepoint, move to the latest before restoring");
  auto basis = TRY(plan_restore(client, project.path, *project.handle, hash));
  if (hash.text() == basis.latest) return fail(codes::already_latest, "this is already the latest savepoint");
  auto patterns = excluded_patterns_of(client, project.path);
  // Unsaved changes are candidates as well: outside the exclusions, an unsaved edit is replaced by
  // the target's version, and a new file the target lacks is deleted. The undo journal is what
  // keeps their contents.
  auto candidates = TRY(restore_candidates(client, project, basis, patterns));
  auto changes = TRY(choose_restore_changes(client, project.path, hash, basis, std::move(candidates)));
  // Nothing differs from the target, so no journal is started and the summary stays empty.
  if (changes.writes.empty() && changes.deletes.empty()) return RestoreSummary{};
  TRY(ensure_space_for_restore(changes, folder, data_dir, project_path));

  // The deletions go in first and the writes are appended after them, the order apply_restore_step
  // depends on.
  std::vector<RestoreItem> items = std::move(changes.deletes);
  // The versions wait in temp files until they are placed; none outlives the
  // restore, whether it was placed or not.
  base::ScopeExit remove_temps([&] {
    for (const auto& item : items) {
      std::error_code ec;
      if (item.is_write) fs::remove(item.temp_file, ec);
    }
  });
  TRY(read_restore_versions(client, project, hash, changes.writes, items));
  auto summary = TRY(apply_restore_step(folder, project_path, hash, items, data_dir));
  project.handle->needs_full_scan.store(true);
  return summary;
}

// ---- Moving to a save point ----------------------------------------------

namespace {

// Locally added files set aside in a folder of `.corvane/tmp`, on the
// project's volume, so that a failed reset can put every one of them back.
class AsideFiles {
 public:
  static ErrorOr<AsideFiles> make(const fs::path& project) {
    fs::path name = TRY(project_temp_folder(project));
    return AsideFiles(project, TRY(make_private_folder(name.parent_path() / ("discard-" + name.stem().string()))));
  }

  const fs::path& folder() const { return folder_; }

  // The parked file is named by its position in moved_, so equal file names from different folders
  // do not collide: a/x.txt becomes 0 and b/x.txt becomes 1. The path is recorded only after the
  // move succeeded, which keeps the numbers and the list in step.
  ErrorOr<void> set_aside(const std::string& path) {
    fs::path parked = folder_ / fmt::format("{}", moved_.size());
    if (auto error = move_project_entry_out(project_, path, parked))
      return fail(codes::write_failed, fmt::format("cannot set aside the added file {}: {}", path, error.message()));
    moved_.push_back(path);
    return {};
  }

  // True when every file is back where it was (none replaces what the move put in its place).
  bool put_back() {
    // One failure does not stop the loop, so as many files as possible return. The folder is
    // removed only when all came back; otherwise it stays with the rest, and the callers name it
    // in their error or keep their own copies.
    bool all = true;
    // Counts down without letting the unsigned index go below zero in the body: three moved files
    // are visited as 2, 1, 0.
    for (std::size_t i = moved_.size(); i-- > 0;)
      if (place_project_file(project_, moved_[i], folder_ / fmt::format("{}", i), false).error) all = false;
    moved_.clear();
    if (all) discard_folder();
    return all;
  }

  // Deletes the parked files for good, then the project folders that their removal left empty. It
  // belongs after a successful reset, as put_back has nothing to return afterwards.
  void discard() {
    discard_folder();
    for (const auto& path : moved_) remove_empty_project_parents(project_, path);
    moved_.clear();
  }

 private:
  AsideFiles(fs::path project, fs::path folder) : project_(std::move(project)), folder_(std::move(folder)) {}
  void discard_folder() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  fs::path project_;
  fs::path folder_;
  // Original relative paths; the index of a path is the name of its parked file.
  std::vector<std::string> moved_;
};

// Whether the working folder still holds every preserved change as it was
// before the move: each edit with its bytes, each deletion still absent.
bool edits_in_place(const std::vector<MergeItem>& items, const fs::path& project) {
  for (const auto& item : items) {
    const fs::path target = project / item.path;
    std::error_code ec;
    auto type = fs::symlink_status(target, ec).type();
    // Deleted files and deleted folders are checked alike: the path must not exist, and a lookup
    // that fails for another reason counts as not in place.
    if (item.kind != MergeItem::Kind::Edited) {
      if (type != fs::file_type::not_found) return false;
      continue;
    }
    if (type != fs::file_type::regular) return false;
    auto equal = files_equal(item.edited_copy, target);
    // A comparison that cannot be made counts as a difference, so that the caller keeps the copies
    // when in doubt.
    if (!equal || !*equal) return false;
  }
  return true;
}

// The outcome of the scan goes out through `scan`, and an empty list means "no changes" only if
// that holds a value. Callers must look at it before they use the list.
std::vector<ChangeEntry> unsaved_changes(const ZarnClient& client, const std::string& folder, ErrorOr<std::string>& scan) {
  scan = run_zarn(client, folder, {"status", "--scan", "--reset"});
  if (!scan) return {};
  return filter_excluded_changes(parse_status_output(*scan), excluded_patterns_of(client, folder));
}

}  // namespace

ErrorOr<void> move_to_savepoint(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                bool discard) {
  // Without discard the call is handed on before any lookup or lock is made here.
  if (!discard) return sync_to_revision(client, project_path, hash, false);
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  // Asked first so that an unknown savepoint fails before any added file is moved.
  TRY(run_zarn(client, project.path, {"revision", "info", hash.text()}));
  ErrorOr<std::string> scan;
  auto changes = unsaved_changes(client, project.path, scan);
  if (!scan) {
    project.handle->needs_full_scan.store(true);
    return fail(std::move(scan).error());
  }
  // The engine's reset keeps untracked files, so discarding added ones means taking them out by
  // hand. They are parked rather than deleted because the reset can still fail.
  auto aside = TRY(AsideFiles::make(project.path));
  for (const auto& change : changes) {
    // Folder entries and files reached through a link stay where they are; edits and deletions of
    // tracked files are left to the reset.
    if (change.kind != "added" || change.path.ends_with('/') || !plain_file_below(project.path, change.path)) continue;
    if (auto moved = aside.set_aside(change.path); !moved) {
      // The files parked before this one go back first; the folder is mentioned in the error only
      // if some could not return.
      bool back = aside.put_back();
      if (!back) return fail(moved.error().followed_by(fmt::format(" (added files were kept in {})", aside.folder().string())));
      return fail(std::move(moved).error());
    }
  }
  auto reset = run_zarn(client, project.path, {"revision", "sync", hash.text(), "--reset"});
  // Set before the result is looked at, because a reset that failed may already have changed
  // files.
  project.handle->needs_full_scan.store(true);
  if (!reset) {
    if (!aside.put_back())
      return fail(reset.error().followed_by(fmt::format(" (added files were kept in {})", aside.folder().string())));
    return fail(std::move(reset).error());
  }
  // Only now, with the reset done, are the added files really deleted.
  aside.discard();
  return {};
}

// ---- Merge restore ---------------------------------------------------------

ErrorOr<void> check_conflict_suffix(std::string_view suffix) {
  // The suffix becomes part of a file name, so separators, a NUL byte and ".." are refused:
  // "-mine" passes and "..bak" does not. An empty suffix passes.
  bool unsafe = suffix.find('/') != std::string_view::npos || suffix.find('\\') != std::string_view::npos ||
                suffix.find('\0') != std::string_view::npos || suffix.find("..") != std::string_view::npos;
  if (unsafe) return fail(codes::invalid_path, "the conflict suffix must not contain a path separator");
  return {};
}

// Shortens the suffix so that file name, suffix and number fit into 255 bytes. A name of 240 bytes
// leaves 255 - 247 = 8 bytes for the suffix; from 248 bytes on there is no room and the suffix
// comes back empty.
std::string fit_conflict_suffix(std::string_view file_name, std::string_view suffix) {
  // Room for " (nnnn)" so that a numbered name fits as well.
  constexpr std::size_t name_max = 255, number_room = 7;
  std::size_t used = file_name.size() + number_room;
  std::size_t room = used >= name_max ? 0 : name_max - used;
  if (suffix.size() <= room) return std::string(suffix);
  // The cut moves back while it would fall inside a UTF-8 character. With room for 3 bytes, "-aé"
  // has 4; the byte at index 3 is the second half of "é", so the cut drops to 2 and "-a" remains.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(suffix[cut]) & 0xC0) == 0x80) --cut;
  return std::string(suffix.substr(0, cut));
}

// Tells whether the reset left the target as the edit expects it, so that the edit can be applied
// directly. With a baseline the target must be a regular file with the same bytes; without one, as
// for an added file, nothing may be there. False means a conflict, while an error means the
// question could not be answered.
ErrorOr<bool> inspect_merge_target(const std::optional<fs::path>& baseline, const fs::path& target,
                                   std::string_view path) {
  std::error_code ec;
  auto status = fs::status(target, ec);
  bool exists = fs::exists(status);
  // A file where the edit's folder should be is no absence: neither the
  // edit nor a conflict copy beside it has a place to go.
  if (ec == std::errc::not_a_directory)
    return fail(codes::merge_apply_failed, fmt::format("cannot put back {}: a folder on its path is a file in the save point",
                                                path));
  // A missing target may set the error code too, so the file type decides whether this was a
  // failure or a plain absence.
  if (ec && status.type() != fs::file_type::not_found)
    return fail(codes::merge_apply_failed, fmt::format("failed to inspect target {}: {}", path, ec.message()));
  if (!baseline) return !exists;
  if (!exists) return false;
  if (!fs::is_regular_file(status)) return false;
  auto equal = files_equal(*baseline, target);
  if (!equal) return fail(codes::merge_apply_failed, fmt::format("failed to inspect target {}: {}", path, equal.error()));
  return *equal;
}

namespace {

// Copies `from` onto the relative path through a temp file of the project, so that the copy lands
// beneath the project whatever the path holds; with `replace` false an existing entry fails it.
// Why it failed, or nothing.
std::string copy_into_project(const fs::path& project, const fs::path& from, std::string_view relative, bool replace) {
  auto temporary = project_temp_folder(project);
  if (!temporary) return temporary.error().text();
  std::error_code ec;
  fs::copy_file(from, *temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) ec = place_project_file(project, relative, *temporary, replace).error;
  std::error_code ignored;
  // Once placed, the temp file needs no clean-up; after a failure it would be left behind.
  if (ec) fs::remove(*temporary, ignored);
  return ec ? ec.message() : std::string();
}

}  // namespace

ErrorOr<MergeRestoreResult> apply_merge_restore(const std::vector<MergeItem>& items, const fs::path& project_folder,
                                                std::string_view suffix) {
  // Works through the items in order and stops at the first error. Items handled before it stay
  // applied, so the caller must hold on to the preserved copies when this fails.
  MergeRestoreResult result;
  for (const auto& item : items) {
    const fs::path target = project_folder / item.path;
    std::error_code ec;
    switch (item.kind) {
      case MergeItem::Kind::Edited: {
        // When the save point has the same contents the edit was made from, the edit replaces
        // them. Otherwise both are kept: the save point's file stays at its path and the edit is
        // written beside it.
        if (TRY(inspect_merge_target(item.baseline, target, item.path))) {
          if (auto error = copy_into_project(project_folder, item.edited_copy, item.path, true); !error.empty())
            return fail(codes::merge_apply_failed, fmt::format("failed to restore edited file {}: {}", item.path, error));
          result.merged.push_back(item.path);
          break;
        }
        std::string name = fs::path(item.path).filename().string();
        fs::path copy = unique_sibling_path(project_folder, item.path, fit_conflict_suffix(name, suffix));
        const std::string copy_path = relative_text(copy, project_folder);
        // Passing false for replace makes an entry that turned up at the chosen name fail the copy
        // instead of being overwritten.
        if (auto error = copy_into_project(project_folder, item.edited_copy, copy_path, false); !error.empty())
          return fail(codes::merge_apply_failed, fmt::format("failed to preserve conflicting edit {}: {}", item.path, error));
        result.conflicts.push_back({item.path, copy_path});
        break;
      }
      case MergeItem::Kind::DeletedFile: {
        auto status = fs::status(target, ec);
        if (ec && status.type() != fs::file_type::not_found)
          return fail(codes::merge_apply_failed, fmt::format("failed to inspect {}: {}", item.path, ec.message()));
        // The save point does not have the file either, so the deletion already holds.
        if (!fs::exists(status)) {
          result.merged.push_back(item.path);
        } else if (TRY(inspect_merge_target(item.baseline, target, item.path))) {
          if (auto error = remove_project_file(project_folder, item.path, false))
            return fail(codes::merge_apply_failed, fmt::format("failed to reapply deletion {}: {}", item.path, error.message()));
          result.merged.push_back(item.path);
        } else {
          // The save point has a different version from the one that was deleted. It stays, and
          // saved_as repeats the path because no second file was made.
          result.conflicts.push_back({item.path, item.path});
        }
        break;
      }
      case MergeItem::Kind::DeletedFolder: {
        // Not a recursive removal: only an empty folder may go.
        const std::error_code error = remove_empty_project_folder(project_folder, item.path);
        // A folder that is gone already counts as merged. One that still has entries stays and is
        // reported as a conflict, while other errors end the merge.
        if (!error || error == std::errc::no_such_file_or_directory) {
          result.merged.push_back(item.path);
        } else if (error == std::errc::directory_not_empty) {
          result.conflicts.push_back({item.path, item.path});
        } else {
          return fail(codes::merge_apply_failed,
                      fmt::format("failed to reapply directory deletion {}: {}", item.path, error.message()));
        }
        break;
      }
    }
  }
  return result;
}

namespace {

// The unsaved changes as the merge puts them back, their copies in the merge
// folder.
struct PreservedEdits {
  std::vector<MergeItem> items;
  std::vector<std::string> added;  // added files, to leave the folder before the reset
};

// Room in the merge folder for a copy of each edit and the saved version it
// was made from.
ErrorOr<void> ensure_space_for_merge_copies(const ZarnClient& client, const std::string& folder,
                                            const RevisionId& current, const std::vector<ChangeEntry>& changes,
                                            const fs::path& merge) {
  // An added file needs room for the edit, a deleted one for its saved version, and other changes
  // for both. A 3 MB edit of a 2 MB version plus a deleted 4 MB file needs 3 + 2 + 4 = 9 MB.
  std::uint64_t needed = 0;
  std::vector<std::string> baseline_paths;
  for (const auto& change : changes) {
    if (change.path.ends_with('/')) continue;
    if (change.kind != "deleted") needed = saturating_add(needed, size_or_zero(fs::path(folder) / change.path));
    if (change.kind != "added") baseline_paths.push_back(change.path);
  }
  auto info = TRY(zarn_file_info(client, folder, current, baseline_paths));
  for (const auto& path : baseline_paths) {
    auto it = info.find(path);
    if (it == info.end() || !it->second.size)
      return fail(codes::merge_preparation_failed, fmt::format("file info did not report the size of {}", path));
    needed = saturating_add(needed, *it->second.size);
  }
  return ensure_free_space(merge, needed);
}

ErrorOr<PreservedEdits> preserve_unsaved_edits(const ZarnClient& client, const std::string& folder,
                                               const RevisionId& current, const std::vector<ChangeEntry>& changes,
                                               const fs::path& merge) {
  // Copies are named by the index of the change, so files with equal names cannot collide and the
  // two copies of one change share a number. A modified, a deleted and an added file at indexes 0,
  // 1 and 2 give baseline-0 with edited-0, then baseline-1, then edited-2.
  PreservedEdits preserved;
  for (std::size_t n = 0; n < changes.size(); ++n) {
    const ChangeEntry& change = changes[n];
    if (change.path.ends_with('/')) {
      // Of the folder entries only deletions are carried over; the others have no bytes to copy.
      if (change.kind != "deleted") continue;
      std::string path = change.path;
      while (path.ends_with('/')) path.pop_back();
      preserved.items.push_back({MergeItem::Kind::DeletedFolder, path, {}, std::nullopt});
      continue;
    }
    MergeItem item{change.kind == "deleted" ? MergeItem::Kind::DeletedFile : MergeItem::Kind::Edited, change.path,
                   {}, std::nullopt};
    if (change.kind != "added") {
      fs::path baseline = merge / fmt::format("baseline-{}", n);
      if (auto written = zarn_file_write(client, folder, current, change.path, baseline); !written)
        return fail(codes::merge_preparation_failed,
                    fmt::format("failed to read baseline for {}: {}", change.path, written.error()));
      // Left empty for an added file, which inspect_merge_target reads as "nothing may be there".
      item.baseline = baseline;
    }
    if (change.kind != "deleted") {
      item.edited_copy = merge / fmt::format("edited-{}", n);
      auto source = resolve_in_project(fs::path(folder), change.path);
      std::error_code ec;
      // With copy_options::none an existing copy is an error and not silently replaced.
      if (source) fs::copy_file(*source, item.edited_copy, fs::copy_options::none, ec);
      if (!source || ec)
        return fail(codes::merge_preparation_failed,
                    fmt::format("failed to preserve {}: {}", change.path, source ? ec.message() : source.error().text()));
      // An added file behind a link is still copied, but it is not listed for moving, so the
      // working folder keeps it.
      if (change.kind == "added" && plain_file_below(folder, change.path)) preserved.added.push_back(change.path);
    }
    preserved.items.push_back(std::move(item));
  }
  return preserved;
}

}  // namespace

ErrorOr<MergeRestoreResult> restore_savepoint_merge(ZarnClient& client, std::string_view project_path,
                                                    const RevisionId& hash, std::string_view suffix) {
  // The checks that can fail cheaply come first. After them the order matters: the edits are
  // copied before added files are moved, and those are moved before the reset overwrites the
  // folder.
  TRY(check_conflict_suffix(suffix));
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  const fs::path folder = project.path;
  auto position = TRY(read_current_and_latest(client, project.path));
  // The baselines are read from the revision the folder is at now, since that is what the unsaved
  // edits were made from. It need not be the latest one.
  auto current = TRY(RevisionId::parse(position.current));
  // A save point that is not there fails here, before any edit is copied.
  TRY(run_zarn(client, project.path, {"revision", "info", hash.text()}));
  ErrorOr<std::string> scan;
  auto changes = unsaved_changes(client, project.path, scan);
  if (!scan) return fail(std::move(scan).error());

  fs::path merge = TRY(make_merge_folder(folder));
  // The copies go unless a failure leaves some edit only there.
  base::ScopeExit remove_merge([&] {
    std::error_code ec;
    fs::remove_all(merge, ec);
  });
  TRY(ensure_space_for_merge_copies(client, project.path, current, changes, merge));
  auto preserved = TRY(preserve_unsaved_edits(client, project.path, current, changes, merge));
  const std::string kept_note = fmt::format(" (unsaved edits were kept in {})", merge.string());
  // Releasing the guard keeps the merge folder on disk, and the error then tells the user where
  // the edits are.
  auto kept_in_merge = [&](const Error& error) -> std::unexpected<Error> {
    remove_merge.release();
    return fail(error.followed_by(kept_note));
  };

  // The engine keeps untracked files; the added ones are safe in the merge
  // folder, so they leave the working folder before the reset.
  auto aside = TRY(AsideFiles::make(project.path));
  // A move that failed with every edit still in the working folder leaves
  // nothing the copies would be needed for.
  auto failed_move = [&](Error error) -> std::unexpected<Error> {
    // Two conditions let the copies go: the parked files came back, and the folder still matches
    // the preserved edits. The second is needed because a failed reset may have overwritten some
    // files. If either does not hold, the merge folder is kept.
    if (!aside.put_back() || !edits_in_place(preserved.items, folder)) return kept_in_merge(error);
    return fail(std::move(error));
  };
  for (const auto& path : preserved.added)
    if (auto moved = aside.set_aside(path); !moved) return failed_move(std::move(moved).error());
  auto reset = run_zarn(client, project.path, {"revision", "sync", hash.text(), "--reset"});
  // Set whatever the outcome, since a failed reset may have changed files as well.
  project.handle->needs_full_scan.store(true);
  if (!reset) return failed_move(std::move(reset).error());
  // The parked originals can go because the merge folder holds a copy of each, from which they are
  // put back next.
  aside.discard();
  auto result = apply_merge_restore(preserved.items, folder, suffix);
  // The reset has already replaced the working files, so edits not yet reapplied exist only in the
  // merge folder, which therefore stays.
  if (!result) return kept_in_merge(result.error());
  return result;
}

// Here added, modified and deleted are lists of paths, whereas the summary below uses the same
// keys for counts.
nlohmann::json to_json_value(const RestorePlan& plan) {
  return {{"at_latest", plan.at_latest}, {"already_latest", plan.already_latest}, {"added", plan.added},
          {"modified", plan.modified},   {"deleted", plan.deleted},               {"unsaved", to_json_list(plan.unsaved)}};
}

nlohmann::json to_json_value(const RestoreSummary& summary) {
  return {{"added", summary.added}, {"modified", summary.modified}, {"deleted", summary.deleted}};
}

// In a conflict, saved_as is the copy holding the user's edit; when it equals path, a deletion was
// not reapplied and the save point's entry is still there.
nlohmann::json to_json_value(const MergeRestoreResult& result) {
  nlohmann::json conflicts = nlohmann::json::array();
  for (const auto& conflict : result.conflicts)
    conflicts.push_back({{"path", conflict.path}, {"saved_as", conflict.saved_as}});
  return {{"merged", result.merged}, {"conflicts", std::move(conflicts)}};
}

}  // namespace corvane
