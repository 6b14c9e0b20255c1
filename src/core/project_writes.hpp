#pragma once
// Writes into and removals from a project's files, each by its project-relative path ("/"
// separated), resolved beneath the project folder by construction whatever the path holds: every
// name is taken in turn from the folder's own descriptor, none may be empty, "." or "..", or a
// managed folder (`.zarn`, `.corvane`, at any depth), and no folder on the way may be a link (each
// is opened with O_NOFOLLOW); the last name is used from its folder's descriptor with calls that
// never follow it. So a path from a save point, the page or a journal cannot make a copy, a
// restore or an undo write or remove anything outside the project or in its managed folders,
// even when a check before it missed something or the folder changed since.

#include "core/temp_folders.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane {

// The error of a path that does not name a place among the project's own files.
std::error_code refused_project_path();

// Moves `source` (a file of the same volume outside the project's files, such as one in
// `.corvane/tmp`) onto the relative path, making the folders it needs. What is there is replaced,
// unless `replace` is false: then an existing entry fails the move with EEXIST. On failure the
// source stays where it was.
FilePlacement place_project_file(const std::filesystem::path& project, std::string_view relative,
                                 const std::filesystem::path& source, bool replace = true);

// `place_project_file` with the failure as a text, as `replace_file` words it; the temporary file
// is removed when it could not be placed.
ErrorOr<> replace_project_file(const std::filesystem::path& project, std::string_view relative,
                               const std::filesystem::path& temporary);

// Moves the entry at the relative path to `destination` (outside the project's files).
std::error_code move_project_entry_out(const std::filesystem::path& project, std::string_view relative,
                                       const std::filesystem::path& destination);

// Removes the file (or link) at the relative path; nothing there is no failure. With `prune`,
// each folder this leaves empty goes too, up to the project folder.
std::error_code remove_project_file(const std::filesystem::path& project, std::string_view relative, bool prune);

// Removes the empty folders that hold the relative path, from the nearest up to the project folder.
void remove_empty_project_parents(const std::filesystem::path& project, std::string_view relative);

// Removes the folder at the relative path when it is empty: ENOTEMPTY when it is not, ENOENT when
// it is not there.
std::error_code remove_empty_project_folder(const std::filesystem::path& project, std::string_view relative);

}  // namespace corvane
