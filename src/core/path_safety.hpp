#pragma once
// Every project-relative path that arrives from the page goes through here
// before anything is read, written, opened or revealed: the text becomes a
// clean relative path that cannot leave the project, reach into its managed
// folders (`.zarn`, `.corvane`) or end in a symbolic link.

#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace corvane {

// The clean form of a relative path text ("/" separated): ordinary names
// only, never empty, not starting with a managed folder. Looks at the text
// only, never at the disk.
ErrorOr<std::filesystem::path> validate_relative_path(std::string_view text);

// The project folder joined with the clean relative path, after checking on
// disk that the target is not a link and that its nearest existing ancestor
// lies inside the project and outside its managed folders. The result is not
// canonical: links that stay inside the project remain in it.
ErrorOr<std::filesystem::path> resolve_in_project(const std::filesystem::path& project, std::string_view text);

// True when the name denotes a managed folder: cut at its first ":", with
// trailing spaces and dots removed, it is ".zarn" or ".corvane" in any ASCII
// letter case.
bool check_not_managed_folder(std::string_view name);

// The same test for one component of a path ("/", "." and ".." never match).
bool is_managed_component(const std::filesystem::path& component);

}  // namespace corvane
