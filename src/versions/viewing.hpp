#pragma once
// Read-only viewing copies of old versions under the application-data
// folder, opened with the default application; opening a working file;
// exporting a version; the file list of a save point; and the clean-up that
// removes viewing folders a week after they were made.

#include "core/error.hpp"
#include "core/opener.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_files.hpp"
#include "zarn_client/revision_id.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::uint64_t viewing_max_age_seconds = 604800;
inline constexpr std::uint64_t viewing_pause_seconds = 3600;

// The last component of a page path made safe to show and to use as a name.
std::string file_name_of(std::string_view path);

// A name whose extension could run code when opened with its default
// application (compared without ASCII case).
bool is_blocked_extension(std::string_view name);

// "{stem} [{hash8}].{extension}" with the stem cut to 100 characters.
std::string viewing_copy_name(std::string_view display_name, std::string_view hash);

// Adds write permission back to the files in it and removes it; failures
// are ignored.
void remove_tree(const std::filesystem::path& folder);

ErrorOr<void> open_version_for_viewing(ZarnClient& client, Opener& opener, const std::filesystem::path& data_dir,
                                       std::string_view project_path, const RevisionId& hash, std::string_view path);

ErrorOr<void> open_current_file(Opener& opener, std::string_view project_path, std::string_view path);

ErrorOr<void> export_version_to(ZarnClient& client, std::string_view project_path, const RevisionId& hash,
                                std::string_view path, std::string_view destination);

// Every path of the save point in byte order, a folder's marked with "/".
ErrorOr<RevisionFiles> list_all_files_at(ZarnClient& client, std::string_view project_path, const RevisionId& hash);

// One clean-up pass at `now`: the number of viewing folders removed.
std::size_t clean_viewing_folders_once(const std::filesystem::path& root, std::chrono::system_clock::time_point now,
                                       std::uint64_t max_age_seconds);

struct ViewingCleanupClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  // Checked before each pass; the application's thread stops when it quits.
  std::function<bool()> keep_running = [] { return true; };
};

// The loop of the viewing clean-up thread: a pass at once, then one per pause.
void clean_expired_viewing_folders(const std::filesystem::path& root, std::uint64_t max_age_seconds,
                                   std::uint64_t pause_seconds, const ViewingCleanupClock& clock);

}  // namespace corvane
