#pragma once
// Opening folders as projects, the saved list of open folders, the
// repository ID, and reopening after a restore.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct RegisteredProject {
  std::string name;
  std::string path;
  bool newly_initialized = false;
};

nlohmann::json to_json_value(const RegisteredProject& project);

struct RepositoryId {
  std::string id;  // 32 lowercase hex digits
  std::optional<std::string> head;
};

// "<sanitised name>-<8 hex digits>" from the path text.
std::string repository_name_for(const std::string& name, std::string_view path);

std::uint64_t siphash13(std::string_view data);

// "invalidPath::…" for a relative path, the file-system root (also through "/.." or a link to
// it) and a path holding NUL: nothing may be created or watched there.
ErrorOr<void> check_project_folder_path(std::string_view path);

ErrorOr<RegisteredProject> open_folder_as_project(ZarnClient& client, const std::string& path);

// Removes ".tmp" entries of `.corvane/tmp` whose owning process is gone.
void clean_stale_project_temp_items(const std::filesystem::path& project);

void save_open_project_paths(ZarnClient& client, const std::filesystem::path& settings_json);

// What a registration stores: its folder added at the end of the stored list
// when that list lacks it, nothing else. The start-up restore registers the
// stored folders one by one, and storing the open list half-way through would
// lose the folders still to come if the app stopped before the end.
void add_open_project_path(const std::filesystem::path& settings_json, const std::string& path);
std::vector<std::string> list_open_project_paths(const std::filesystem::path& settings_json);

ErrorOr<RepositoryId> read_repository_id(const ZarnClient& client, const std::string& folder);
ErrorOr<RepositoryId> project_repository_id(ZarnClient& client, std::string_view path);

// Opens the folder again after its history was put back. Never resets the
// working files: restored content may hold edits newer than the history.
ErrorOr<RegisteredProject> reopen_project(ZarnClient& client, const std::string& path);

}  // namespace corvane
