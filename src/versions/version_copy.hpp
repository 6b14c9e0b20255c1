#pragma once
// Bringing old versions of selected files back into the working folder, over
// the current files or beside them, with the undo journal written first.
// Copies run only at the latest save point and under the project's
// operation lock; plans take no lock and may be out of date.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_id.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct SingleCopyPlan {
  bool at_latest = true;
  std::string current;  // "missing", "same" or "differs"
};

struct CopyPlan {
  bool at_latest = true;
  std::vector<std::string> missing;
  std::vector<std::string> same;
  std::vector<std::string> differs;
};

struct CopyOutcome {
  std::string path;
  std::string outcome;  // "unchanged", "replaced", "created" or "alongside"
  bool undoable = false;
  bool operator==(const CopyOutcome&) const = default;
};

struct CopyStep {
  std::string path;
  std::filesystem::path target;
  std::filesystem::path temp_file;
  std::string sha;
  bool alongside = false;
};

inline constexpr std::size_t copy_path_limit = 200;

ErrorOr<SingleCopyPlan> plan_version_copy(ZarnClient& client, std::string_view project_path,
                                          const RevisionId& hash, std::string_view path);
ErrorOr<CopyPlan> plan_copy_versions(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                     const std::vector<std::string>& paths);

ErrorOr<std::vector<CopyOutcome>> copy_versions(ZarnClient& client, std::string_view project_path,
                                                const RevisionId& hash, const std::vector<std::string>& paths,
                                                bool alongside, const std::filesystem::path& data_dir);

ErrorOr<std::vector<CopyOutcome>> apply_copy_step(const std::filesystem::path& project_folder,
                                                  std::string_view project_path, const RevisionId& hash,
                                                  const std::vector<CopyStep>& steps,
                                                  const std::filesystem::path& data_dir);

// A free name beside the file: stem + suffix (+ " (n)") + extension. Never
// fails; the name is not reserved.
std::filesystem::path unique_sibling_path(const std::filesystem::path& project_folder,
                                          std::string_view relative_path, std::string_view suffix);

void remove_temp_files(const std::vector<CopyStep>& steps);

nlohmann::json to_json_value(const SingleCopyPlan& plan);
nlohmann::json to_json_value(const CopyPlan& plan);
nlohmann::json to_json_value(const CopyOutcome& outcome);

}  // namespace corvane
