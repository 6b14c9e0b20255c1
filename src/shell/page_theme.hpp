#pragma once
// The page's last drawn theme, kept beside the application's data so that a
// window made after a restart shows the right paper before its page draws:
// the user's own choice lives in the page's storage, out of the shell's reach.

#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

enum class PageTheme { light, dark };

// None when nothing was kept or the file holds anything but one of the two names.
std::optional<PageTheme> remembered_page_theme(const std::filesystem::path& data_dir);

// "light" or "dark"; any other name is refused and the kept one stays.
ErrorOr<void> remember_page_theme(const std::filesystem::path& data_dir, std::string_view theme);

}  // namespace corvane
