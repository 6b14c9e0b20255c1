#pragma once
// Deleting a project's history (its `.zarn` and `.corvane` folders) without
// ever losing it halfway: a record in settings.json first, then both folders
// renamed aside, then the record committed together with the project's
// removal from the settings' lists, and only then the deletion. A failure
// before the commit renames everything back; the next start finishes a
// committed record and reports what it cannot finish.

#include "core/app.hpp"
#include "core/error.hpp"
#include "core/settings_file.hpp"
#include "zarn_client/client_state.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

using ManagedEntry = std::pair<std::filesystem::path, std::filesystem::path>;  // managed, staged

struct HistoryDeletionOutcome {
  std::optional<std::string> cleanup_warning;
};

// {"cleanupWarning": text or null}.
nlohmann::json to_json_value(const HistoryDeletionOutcome& outcome);

// The managed state `warnings`: what the start-up recovery left over, in
// record order; never changed afterwards.
struct HistoryDeletionWarnings {
  std::vector<std::string> texts;
};

struct HistoryDeletionOptions {
  // rename(2), replaceable so tests can make one rename fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Runs once the commit is saved; tests end the process there.
  std::function<void()> after_commit;
};

// "<pid>.<nanoseconds since 1970>.<process-wide counter>".
std::string next_deletion_operation_id();

// "<folder>/<name>.corvane-delete-<id>".
std::filesystem::path staged_path(const std::filesystem::path& project, std::string_view name, std::string_view id);

// "historyDeleteRecoveryRequired::…" unless the folder is still the recorded
// one and every entry is a pair this record's project and id give.
ErrorOr<void> validate_deletion_record(const DeletionRecord& record);

ErrorOr<void> write_deletion_record(const std::filesystem::path& settings_json, const DeletionRecord& record);

// Moves the entries back, last first; "historyDeleteRollbackFailed::…" when
// some could not be.
ErrorOr<void> rollback_history_deletion(const std::vector<ManagedEntry>& moved, const DeletionRecord& record,
                                        const HistoryDeletionOptions& options = {});

// Removes the staged copies of a committed record; managed paths are never
// touched.
ErrorOr<void> delete_managed_data(const DeletionRecord& record);

// The whole deletion of an open project, closing it.
ErrorOr<HistoryDeletionOutcome> delete_project_history(App& app, ZarnClient& client, std::string_view project_path,
                                                       const HistoryDeletionOptions& options = {});

// Run once at start-up, before the engine client exists.
std::vector<std::string> recover_history_deletions(const std::filesystem::path& settings_json);

}  // namespace corvane
