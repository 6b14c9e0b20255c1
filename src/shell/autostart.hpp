#pragma once
// Launch at login as an XDG autostart entry: the desktop session starts the
// program, without arguments, from `<config home>/autostart`. The entry's
// presence is the whole state; nothing is kept in the settings.

#include "core/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// $XDG_CONFIG_HOME/autostart/app.corvane.desktop.desktop, else the same
// below ~/.config.
ErrorOr<std::filesystem::path> user_autostart_entry();

// The program an install puts on the PATH, which the entry starts.
inline constexpr std::string_view installed_program_name = "corvane";

// The entry that starts the installed program.
std::string autostart_entry_text();

bool launch_at_login_enabled(const std::filesystem::path& entry);

// Writes the entry (atomically) or removes it; removing a missing entry is
// not an error.
ErrorOr<void> set_launch_at_login(const std::filesystem::path& entry, bool enabled);

}  // namespace corvane
