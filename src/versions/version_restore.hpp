#pragma once
// Bringing the whole working folder back to a save point's content while the
// history stays at its latest save point (with the undo journal), moving the
// folder to a save point, and the merge move that keeps unsaved edits.
//
// The engine's reset never deletes a file it does not track, so the moves
// that discard unsaved work set aside the locally added files themselves,
// under the project's lock, and delete them only once the reset succeeded.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/revision_id.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct RestorePlan {
  bool at_latest = false;
  bool already_latest = false;
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
  std::vector<ChangeEntry> unsaved;
};

struct RestoreSummary {
  std::uint64_t added = 0;
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  bool operator==(const RestoreSummary&) const = default;
};

struct RestoreBasis {
  std::string latest;
  std::set<std::string> files_at_target;
  std::set<std::string> files_at_latest;
  std::set<std::string> changed_since;
};

struct RestoreItem {
  bool is_write = false;
  std::string path;
  std::filesystem::path target;
  std::filesystem::path temp_file;  // write items only
  std::string sha;                  // write items only
};

ErrorOr<RestoreBasis> plan_restore(const ZarnClient& client, const std::string& folder, ProjectHandle& handle,
                                   const RevisionId& hash);

// A fresh full scan without excluded paths and folder entries.
ErrorOr<std::vector<ChangeEntry>> rescan_before_restore(const ZarnClient& client, const ProjectRef& project,
                                                        const std::vector<std::string>& patterns);

// The engine's records of the working files, 40 paths per run.
ErrorOr<FileInfoMap> zarn_file_hash(const ZarnClient& client, const std::string& folder,
                                    const std::vector<std::string>& paths);

ErrorOr<RestorePlan> plan_restore_all(ZarnClient& client, std::string_view project_path, const RevisionId& hash);

ErrorOr<RestoreSummary> restore_all_to_latest(ZarnClient& client, std::string_view project_path,
                                              const RevisionId& hash, const std::filesystem::path& data_dir);

ErrorOr<RestoreSummary> apply_restore_step(const std::filesystem::path& project_folder, std::string_view project_path,
                                           const RevisionId& hash, const std::vector<RestoreItem>& items,
                                           const std::filesystem::path& data_dir);

// Moves the folder to the save point; with `discard` the unsaved changes go,
// locally added files included (excluded files always stay).
ErrorOr<void> move_to_savepoint(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                bool discard);

struct MergeConflict {
  std::string path;
  std::string saved_as;
  bool operator==(const MergeConflict&) const = default;
};

struct MergeRestoreResult {
  std::vector<std::string> merged;
  std::vector<MergeConflict> conflicts;
};

struct MergeItem {
  enum class Kind { Edited, DeletedFile, DeletedFolder };
  Kind kind = Kind::Edited;
  std::string path;
  std::filesystem::path edited_copy;               // Edited only
  std::optional<std::filesystem::path> baseline;   // none for an added file and a folder
};

// "invalidPath::…" for a suffix that could leave the file's folder.
ErrorOr<void> check_conflict_suffix(std::string_view suffix);

// The suffix cut (at a character boundary) so that the conflict name of
// `file_name` stays within 255 bytes.
std::string fit_conflict_suffix(std::string_view file_name, std::string_view suffix);

ErrorOr<bool> inspect_merge_target(const std::optional<std::filesystem::path>& baseline,
                                   const std::filesystem::path& target, std::string_view path);

ErrorOr<MergeRestoreResult> apply_merge_restore(const std::vector<MergeItem>& items,
                                                const std::filesystem::path& project_folder,
                                                std::string_view suffix);

ErrorOr<MergeRestoreResult> restore_savepoint_merge(ZarnClient& client, std::string_view project_path,
                                                    const RevisionId& hash, std::string_view suffix);

nlohmann::json to_json_value(const RestorePlan& plan);
nlohmann::json to_json_value(const RestoreSummary& summary);
nlohmann::json to_json_value(const MergeRestoreResult& result);

}  // namespace corvane
