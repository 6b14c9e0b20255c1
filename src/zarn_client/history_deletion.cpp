/*
 * Deletes a project's managed folders in two phases, so that a failure before the commit can be
 * undone and one after it can be finished later. A deletion record is stored in the settings
 * first, then each managed entry is renamed to a staged name beside it, then the record is marked
 * committed, and after that the staged data is removed. Before the commit, errors lead to a
 * rollback that renames entries back; after it, they become a cleanup warning and the record
 * stays. Recovery reads the leftover records, finishes the committed ones and reports the others.
 */
#include "zarn_client/history_deletion.hpp"

#include "base/errno_text.hpp"
#include "core/log.hpp"
#include "core/settings_accessors.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/remote_trust.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace fs = std::filesystem;
namespace {

// Entries are staged in this order and rolled back in reverse. A record naming any other path
// fails validation.
constexpr std::string_view managed_names[] = {".zarn", ".corvane"};


Error recovery_required(std::string_view detail) { return Error(codes::history_delete_recovery_required, detail); }

Error delete_failed(std::string_view detail) { return Error(codes::history_delete_failed, detail); }

bool is_rollback_failure(const Error& error) { return has_code(error, codes::history_delete_rollback_failed); }

// lstat: 0 with the mode, or the errno.
int inspect(const fs::path& path, mode_t* mode = nullptr) {
  // A link is judged as itself, so a dangling link still counts as present and occupies its name.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno;
  if (mode) *mode = info.st_mode;
  return 0;
}

// A rename function in the options replaces the real one for staging and for rollback alike.
std::error_code rename_entry(const HistoryDeletionOptions& options, const fs::path& from, const fs::path& to) {
  if (options.rename) return options.rename(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Takes the project out of the lists other code keeps in the settings.
void drop_project_from_settings(SettingsFile& settings, std::string_view project_path) {
  std::erase_if(settings.cloud_backup_schedules,
                [&](const CloudBackupSchedule& schedule) { return same_path_text(schedule.project_path, project_path); });
  std::erase_if(settings.open_project_paths,
                [&](const std::string& open) { return same_path_text(open, project_path); });
}

// Rebuilds the pair of paths from the record's project and id instead of taking the stored ones on
// faith. None means `managed` is not a managed name directly inside the project.
std::optional<ManagedEntry> expected_entry(const DeletionRecord& record, const fs::path& managed) {
  for (std::string_view name : managed_names) {
    fs::path expected = record.project / name;
    if (managed == expected) return ManagedEntry{expected, staged_path(record.project, name, record.id)};
  }
  return std::nullopt;
}

}  // namespace

// Without a warning the key is still present, with a null value.
nlohmann::json to_json_value(const HistoryDeletionOutcome& outcome) {
  return {{"cleanupWarning", outcome.cleanup_warning ? nlohmann::json(*outcome.cleanup_warning) : nlohmann::json()}};
}

// Joins process id, clock and counter, as in "4211.1700000000000000000.0". The counter keeps ids
// apart when one process asks twice within the same clock reading, and a clock set before the
// epoch counts as 0.
std::string next_deletion_operation_id() {
  static std::atomic<std::uint64_t> counter{0};
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanoseconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return fmt::format("{}.{}.{}", ::getpid(), nanoseconds, counter.fetch_add(1));
}

// The staged name stays in the project folder, so staging is a rename and not a copy: ".zarn" with
// id "7.9.0" becomes ".zarn.corvane-delete-7.9.0".
fs::path staged_path(const fs::path& project, std::string_view name, std::string_view id) {
  return project / fmt::format("{}.corvane-delete-{}", name, id);
}

// Run before staged data is renamed back or removed, because a record may come from the settings
// long after it was written. The project must still be a real folder, not a link, with the
// recorded identity, and each stored pair must equal the one derived from the id.
ErrorOr<void> validate_deletion_record(const DeletionRecord& record) {
  mode_t mode = 0;
  if (int error = inspect(record.project, &mode)) return fail(recovery_required(base::errno_text(error)));
  if (!S_ISDIR(mode) || !identity_matches(record.identity, record.project))
    return fail(recovery_required(record.project.string()));
  for (const auto& entry : record.entries) {
    auto expected = expected_entry(record, entry.first);
    if (!expected || entry.second != expected->second) return fail(recovery_required("invalid deletion record"));
  }
  // The id becomes part of a file name, so a separator in it would lead to another folder. A
  // record without entries is checked here too.
  if (record.id.find_first_of("/\\") != std::string::npos) return fail(recovery_required("invalid deletion record"));
  return {};
}

ErrorOr<void> write_deletion_record(const fs::path& settings_json, const DeletionRecord& record) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) { settings.history_deletions.push_back(record); });
}

// Renames staged entries back, last moved first. A failed rename is noted and the rest are still
// tried, so as much as possible returns; a failed validation stops at once, since the folder may
// no longer be the same project.
ErrorOr<void> rollback_history_deletion(const std::vector<ManagedEntry>& moved, const DeletionRecord& record,
                                        const HistoryDeletionOptions& options) {
  if (moved.empty()) return {};
  std::vector<std::string> failures;
  for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) {
    if (auto valid = validate_deletion_record(record); !valid)
      return fail(codes::history_delete_rollback_failed, valid.error().text());
    const auto& [managed, staged] = *entry;
    // A rename can replace a file or an empty folder, so anything that has appeared at the
    // original path is kept and the staged data stays where it is.
    if (inspect(managed) == 0) {
      failures.push_back(fmt::format("{}: original path is occupied", staged.string()));
      continue;
    }
    if (auto error = rename_entry(options, staged, managed))
      failures.push_back(fmt::format("{}: {}", staged.string(), error.message()));
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : ", ") + failure;
  return fail(codes::history_delete_rollback_failed, "managed data could not be restored: " + joined);
}

// Can be run again after a partial attempt: if the first staged entry is already gone, it is
// skipped and the second is removed. The first error ends the run. It does not look at
// `committed`, so callers must call it only after the commit.
ErrorOr<void> delete_managed_data(const DeletionRecord& record) {
  TRY(validate_deletion_record(record));
  for (const auto& [managed, staged] : record.entries) {
    // Checked again for each entry, because removing a large folder takes time in which the
    // project folder could be replaced.
    TRY(validate_deletion_record(record));
    mode_t mode = 0;
    int error = inspect(staged, &mode);
    if (error == ENOENT) continue;  // an earlier attempt removed it
    if (error) return fail(delete_failed(fmt::format("failed to inspect managed data: {}", base::errno_text(error))));
    std::error_code ec;
    if (S_ISDIR(mode)) {
      // The mode comes from lstat, so a link to a folder goes to unlink below and its target is
      // left alone.
      fs::remove_all(staged, ec);
    } else if (::unlink(staged.c_str()) != 0) {
      int error = errno;
      // A file that will not unlink may have become an empty folder meanwhile.
      if (S_ISREG(mode) || S_ISLNK(mode)) error = ::rmdir(staged.c_str()) == 0 ? 0 : errno;
      // An rmdir that worked leaves 0 here, which counts as success.
      if (error) ec.assign(error, std::system_category());
    }
    if (ec) return fail(delete_failed(fmt::format("failed to remove managed data: {}", ec.message())));
  }
  return {};
}

namespace {

// One run of the deletion; the open project's handle is held throughout.
class HistoryDeletion {
 public:
  // The options are held by reference and must outlive the run.
  HistoryDeletion(App& app, ZarnClient& client, std::string project_path, const HistoryDeletionOptions& options)
      : app_(app), client_(client), project_path_(std::move(project_path)), options_(options) {}

  // Fails only while the project can stay open. A rollback that fails, or trouble after the
  // commit, returns an outcome with a warning instead, because the project is closed by then.
  ErrorOr<HistoryDeletionOutcome> run() {
    {
      std::lock_guard lock(client_.open_projects_lock);
      auto open = std::find_if(client_.open_projects.begin(), client_.open_projects.end(),
                               [&](const OpenProject& project) { return project.path == project_path_; });
      if (open == client_.open_projects.end()) return fail(codes::no_project, "no project registered");
      // Setting the flag and reading its old value is one step, so of two deletions started
      // together only one goes on.
      if (open->handle->closing.exchange(true)) return fail(codes::no_project, "project is closing");
      // Copied out because the iterator must not be used once the list lock is released at the end
      // of this block.
      registered_ = open->path;
      identity_ = open->identity;
      handle_ = open->handle;
    }
    operation_lock_.emplace(handle_);
    // Stopped before the first rename, so the watcher does not react to the managed folders moving
    // away.
    if (auto& stop = engine_client_hooks().stop_folder_watcher) stop(app_, registered_);

    auto record = prepare();
    if (!record) return end_keeping_project(std::move(record).error());
    // Set only once the record is stored; from here, an ending that keeps the project open also
    // removes the record.
    written_id_ = record->id;
    std::vector<ManagedEntry> moved;
    for (const auto& entry : record->entries) {
      if (auto staged = stage(*record, moved, entry); !staged) return end_failed(std::move(staged).error());
      // Added only after its rename succeeded. If staging ".corvane" fails, `moved` holds just
      // ".zarn", and that alone is put back.
      moved.push_back(entry);
    }
    if (auto committed = commit(*record); !committed) {
      // Every entry has been staged by now, so the whole record is rolled back.
      if (auto undone = rollback_history_deletion(record->entries, *record, options_); !undone)
        return end_closing_project(std::move(undone).error());
      restart_watcher();
      return end_keeping_project(std::move(committed).error());
    }
    if (options_.after_commit) options_.after_commit();
    // Taken off the open list while the project lock is still held, then the lock is released
    // before listeners are told.
    remove_open_project(client_, registered_);
    operation_lock_.reset();
    announce_closed();
    record->committed = true;
    HistoryDeletionOutcome outcome;
    // The record is removed only after its data is gone. If either step fails, the committed
    // record remains for recovery to retry.
    if (auto deleted = delete_managed_data(*record); !deleted)
      outcome.cleanup_warning = std::move(deleted).error().text();
    else if (auto removed = remove_history_deletion(client_.settings_path(), record->id); !removed)
      outcome.cleanup_warning = std::move(removed).error().text();
    return outcome;
  }

 private:
  // Everything before the first rename; nothing on disk changes here.
  ErrorOr<DeletionRecord> prepare() {
    mode_t mode = 0;
    // Examined before the path is resolved, since resolving would hide that the registered path
    // has become a link.
    if (int error = inspect(registered_, &mode))
      return fail(delete_failed(fmt::format("failed to inspect project folder: {}", base::errno_text(error))));
    if (!S_ISDIR(mode)) return fail(delete_failed("project folder is no longer a normal directory"));
    std::error_code ec;
    fs::path canonical = fs::canonical(registered_, ec);
    if (ec) return fail(delete_failed(fmt::format("failed to resolve project folder: {}", ec.message())));
    struct stat followed {};
    if (::stat(canonical.c_str(), &followed) != 0)
      return fail(delete_failed(fmt::format("failed to identify project folder: {}", base::errno_text(errno))));
    if (!identity_matches(identity_, canonical)) return fail(delete_failed("project folder changed after it was opened"));

    DeletionRecord record{next_deletion_operation_id(), canonical, identity_, {}, false};
    for (std::string_view name : managed_names) {
      fs::path managed = canonical / name;
      int error = inspect(managed);
      // A missing folder gets no entry. With neither present the record is empty, and the run
      // still commits and closes the project.
      if (error == ENOENT) continue;
      if (error) return fail(delete_failed(base::errno_text(error)));
      fs::path staged = staged_path(canonical, name, record.id);
      // Only a definite "does not exist" will do: the later rename could replace what is there.
      if (inspect(staged) != ENOENT) return fail(delete_failed("staging destination is occupied or inaccessible"));
      record.entries.emplace_back(std::move(managed), std::move(staged));
    }
    // Stored before the first rename, so a process that stops midway leaves a record that recovery
    // can report.
    TRY(write_deletion_record(client_.settings_path(), record));
    return record;
  }

  // Rechecks the folder just before the rename. On failure the earlier entries are put back, and
  // if that fails too, the rollback error replaces the first one, which is how `end_failed` knows
  // to close the project.
  ErrorOr<void> stage(const DeletionRecord& record, const std::vector<ManagedEntry>& moved, const ManagedEntry& entry) {
    auto undo_then = [&](Error error) -> ErrorOr<void> {
      if (auto undone = rollback_history_deletion(moved, record, options_); !undone) return fail(std::move(undone).error());
      return fail(std::move(error));
    };
    mode_t mode = 0;
    if (int error = inspect(record.project, &mode))
      return undo_then(delete_failed(fmt::format("failed to recheck project folder: {}", base::errno_text(error))));
    if (!S_ISDIR(mode) || !identity_matches(record.identity, record.project))
      return undo_then(delete_failed("project folder changed during deletion"));
    if (auto error = rename_entry(options_, entry.first, entry.second))
      return undo_then(delete_failed(fmt::format("failed to prepare managed data for deletion: {}", error.message())));
    return {};
  }

  // The committed mark and the removal of the project from the settings lists go into the same
  // settings change. If the record is not found, the lists are left alone and the caller rolls
  // back.
  ErrorOr<void> commit(const DeletionRecord& record) {
    bool found = false;
    TRY(change_app_settings(client_.settings_path(), [&](SettingsFile& settings) {
      for (auto& stored : settings.history_deletions) {
        if (stored.id != record.id) continue;
        stored.committed = true;
        found = true;
      }
      if (found) drop_project_from_settings(settings, project_path_);
    }));
    if (!found) return fail(delete_failed("deletion record is missing"));
    return {};
  }

  void restart_watcher() {
    watcher_restarted_ = true;
    if (auto& start = engine_client_hooks().start_folder_watcher) start(app_, registered_);
  }

  void announce_closed() {
    if (auto& refresh = engine_client_hooks().refresh_tray) refresh(app_);
    app_.emit("corvane://project-closed", nlohmann::json(project_path_));
  }

  ErrorOr<HistoryDeletionOutcome> end_failed(Error error) {
    if (is_rollback_failure(error)) return end_closing_project(std::move(error));
    return end_keeping_project(std::move(error));
  }

  // Everything is where it was: the project stays open and watched.
  ErrorOr<HistoryDeletionOutcome> end_keeping_project(Error error) {
    // A failed commit has already restarted the watcher, and the flag prevents a second start.
    if (!watcher_restarted_) restart_watcher();
    handle_->closing.store(false);
    operation_lock_.reset();
    // If the record cannot be removed, that error is returned in place of the original one.
    if (written_id_) TRY(remove_history_deletion(client_.settings_path(), *written_id_));
    return fail(std::move(error));
  }

  // Some staged data could not be put back: the project closes and the
  // record stays for the user to repair.
  ErrorOr<HistoryDeletionOutcome> end_closing_project(const Error&) {
    // The handle's `closing` flag stays set, and the record stays uncommitted, so recovery reports
    // it and does not delete its staged data.
    remove_open_project(client_, registered_);
    {
      std::lock_guard lock(client_.rollback_failed_lock);
      client_.rollback_failed_paths.push_back(registered_);
    }
    operation_lock_.reset();
    (void)change_app_settings(client_.settings_path(),
                              [&](SettingsFile& settings) { drop_project_from_settings(settings, project_path_); });
    announce_closed();
    return HistoryDeletionOutcome{
        Error(codes::history_delete_rollback_failed,
              fmt::format("{}\n{}", project_path_, client_.settings_path().string()))
            .text()};
  }

  App& app_;
  ZarnClient& client_;
  const std::string project_path_;
  const HistoryDeletionOptions& options_;
  std::string registered_;
  ProjectDirectoryIdentity identity_;
  ProjectHandlePtr handle_;
  // Optional so that each ending can release the lock before its last steps, ahead of the
  // destructor.
  std::optional<ProjectLock> operation_lock_;
  std::optional<std::string> written_id_;  // the record to remove again on failure
  bool watcher_restarted_ = false;
};

}  // namespace

ErrorOr<HistoryDeletionOutcome> delete_project_history(App& app, ZarnClient& client, std::string_view project_path,
                                                       const HistoryDeletionOptions& options) {
  return HistoryDeletion(app, client, std::string(project_path), options).run();
}

// Works from the stored records alone, with one warning for each that could not be finished.
// Uncommitted records are only reported: their data may be partly staged, and nothing is moved or
// removed for them.
std::vector<std::string> recover_history_deletions(const fs::path& settings_json) {
  std::vector<std::string> warnings;
  for (const auto& record : load_history_deletions(settings_json)) {
    std::optional<Error> message;
    if (record.committed) {
      auto finished = delete_managed_data(record);
      if (finished) finished = remove_history_deletion(settings_json, record.id);
      if (finished) continue;
      message = std::move(finished).error();
    } else {
      message = recovery_required(record.project.string());
    }
    // A record that fails validation needs the user's repair; any other failure counts as cleanup
    // still to be done.
    ErrorCode code = has_code(*message, codes::history_delete_recovery_required) ? codes::history_delete_recovery_required
                                                                               : codes::history_delete_cleanup_pending;
    warnings.push_back(
        Error(code, fmt::format("{}\n{}\n{}", record.project.string(), settings_json.string(), *message)).text());
    log::warn("corvane::zarn_client", "history deletion left over: {}", warnings.back());
  }
  return warnings;
}

}  // namespace corvane
