#pragma once
// The temporary places that project operations work in, and the final move
// of a prepared file over its target. Names carry the process id so that the
// leftovers of a process that ended early can be told apart and removed.

#include "core/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane {

// The per-user temporary folder ($TMPDIR, else /tmp). Every maker of
// temporary items, and the start-up clean-up that removes leftovers, uses it.
std::expected<std::filesystem::path, std::error_code> system_temp_folder();

// A new, empty folder "corvane-<prefix>-<pid>-<16 hex digits>" in the system
// temporary folder. The caller removes it with its contents when done, also
// on failure.
ErrorOr<std::filesystem::path> create_temp_folder(std::string_view prefix);

// Makes sure `<project>/.corvane/tmp` exists and gives a fresh path
// "<pid>-<16 hex digits>.tmp" inside it; nothing is created at that path.
ErrorOr<std::filesystem::path> project_temp_folder(const std::filesystem::path& project);

// Moves a fully written temporary file over the target, creating the
// target's missing folders first. After a failed rename the target is
// unchanged and the temporary file is removed.
ErrorOr<> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target);

// The same move, answering the system's error and the step that failed, for
// callers that word the failure themselves.
struct FilePlacement {
  enum class Stage { Folder, Rename };
  Stage stage = Stage::Rename;
  std::error_code error;  // empty: the file is in place
};
FilePlacement place_file(const std::filesystem::path& temporary, const std::filesystem::path& target);
// A failed placement as `replace_file` words it.
Error placement_error(const FilePlacement& placed);

}  // namespace corvane
