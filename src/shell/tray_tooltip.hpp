#pragma once
// The tray's recent save points: the time forms of save-point timestamps,
// the text shown for the tray, and its refresh from the open projects.

#include "core/app.hpp"
#include "core/error.hpp"
#include "zarn_client/history_records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct TrayHistoryItem {
  std::string project_name;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  std::string message;
};

// The last non-empty segment at "/" or "\", else the whole path.
std::string tray_project_name(std::string_view path);

// "YYYY-MM-DDThh:mm:ss…" read as UTC with anything after the seconds
// ignored, else "<word> D Mon YYYY hh:mm:ss [±hhmm]" corrected by its offset;
// none for any other text.
std::optional<std::int64_t> parse_savepoint_time(std::string_view timestamp);

struct ProjectHistory {
  std::string path;
  std::vector<SavepointInfo> savepoints;  // as the history reader returned them
};

// Items at or after the cutoff, newest first; equal times keep project
// order, then history order. At most `count` items.
std::vector<TrayHistoryItem> recent_tray_items(const std::vector<ProjectHistory>& projects, std::int64_t cutoff,
                                               std::uint32_t count);

std::string tray_tooltip_text(const std::vector<TrayHistoryItem>& items, std::size_t unseen_backup_failures);

// Calls into the backup history, which is built elsewhere; empty until its
// owner installs it at start-up (no warning is shown then).
struct TrayHooks {
  std::function<std::size_t(const std::filesystem::path& data_dir)> count_unseen_backup_failures;
};
TrayHooks& tray_hooks();

// Recomputes the tooltip; nothing when the process has no tray. Never fails.
void refresh_tray(App& app);

// Builds the tray when there is none, then refreshes it.
ErrorOr<void> build_main_tray(App& app);
void remove_main_tray(App& app);

}  // namespace corvane
