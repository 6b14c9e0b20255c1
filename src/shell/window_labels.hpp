#pragma once
// The secondary windows: how each is labelled, sized and told what to show.
// A label is a window's only identity, and it also decides which of the
// shell's own calls the window's page may make, so every label is made or
// checked here.

#include "core/desktop_shell.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view settings_window_label = "settings";
inline constexpr std::string_view backup_progress_window_label = "cloud-backup-progress";

// "folder-settings-" and the 64-bit FNV-1a of the path's bytes as sent, in
// 16 lower-case hexadecimal digits.
std::string folder_settings_label(std::string_view project_path);

// "cloud-app-data-" and the plugin name with every character (not byte)
// other than an ASCII letter or digit replaced by "_".
std::string app_data_label(std::string_view plugin_name);

// The save-point window's label as the page sent it, accepted only when it
// is kind "-" hash with kind "changes" or "filelist" and a hash of 1 to 128
// ASCII letters and digits: anything else could claim another window
// group's permissions. Fails with "invalidWindowLabel::…".
ErrorOr<std::string> checked_savepoint_label(std::string_view label, std::string_view kind, std::string_view hash);

// "app", "cloud", "plugins" or "history", exactly; anything else is no tab.
std::optional<std::string> accepted_settings_tab(const std::optional<std::string>& tab);

// A tab asked of the settings window while it exists goes out as an event,
// which a page that has only just opened may not listen for yet; so the tab
// also waits here until the page takes it. A new window gets its tab in its
// global instead, and whatever waited is dropped. Any thread.
void keep_settings_tab(std::string tab);
std::optional<std::string> take_settings_tab();
void drop_settings_tab();

// The window descriptions, with their initialisation scripts.
WindowSpec main_window_spec();
WindowSpec savepoint_window_spec(std::string label, std::string_view hash, std::string_view kind,
                                 std::string_view project_path);
WindowSpec settings_window_spec(std::string title, const std::optional<std::string>& tab);
WindowSpec folder_settings_window_spec(std::string title, std::string_view project_path);
WindowSpec app_data_window_spec(std::string title, std::string_view plugin_name);
WindowSpec backup_progress_window_spec(std::string title);

}  // namespace corvane
