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

// The entry that starts this executable; fails for a path the Exec key
// cannot carry (control characters).
ErrorOr<std::string> autostart_entry_text(const std::filesystem::path& executable);

bool launch_at_login_enabled(const std::filesystem::path& entry);

// Writes the entry (atomically) or removes it; removing a missing entry is
// not an error.
ErrorOr<void> set_launch_at_login(const std::filesystem::path& entry, const std::filesystem::path& executable,
                                  bool enabled);

ErrorOr<std::filesystem::path> running_executable();

}  // namespace corvane
