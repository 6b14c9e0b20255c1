#pragma once
// Where the application keeps its data and its logs on this platform.

#include "core/app.hpp"
#include "core/error.hpp"

namespace corvane {

inline constexpr std::string_view app_identifier = "app.corvane.desktop";
inline constexpr std::string_view product_name = "Corvane";

// From XDG_DATA_HOME and XDG_STATE_HOME, else the defaults below HOME.
ErrorOr<AppPaths> resolve_app_paths();

std::filesystem::path log_file_path(const AppPaths& paths);

}  // namespace corvane
