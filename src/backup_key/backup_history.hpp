#pragma once
// The application-wide record of backup runs in `backup-history.json`: the
// page lists it, the tray counts its unseen failures, and appending decides
// whether a failed scheduled run is announced. Repeated identical key
// failures of one schedule are folded into one entry.

#include "core/atomic_json.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct HistoryEntry {
  std::uint64_t at_ms = 0;  // start of the run, since the Unix epoch
  std::uint64_t duration_ms = 0;
  std::string project_path;
  std::string project_name;
  std::string kind;     // "local_archive" or "cloud"
  std::string trigger;  // "manual" or "scheduled"
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t transferred = 0;
  std::uint64_t skipped = 0;
  std::optional<std::string> destination;
  bool notified = false;  // this failure was to be announced
  std::optional<std::string> warning;
  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryFile {
  std::vector<HistoryEntry> entries;  // oldest first
  std::uint64_t seen_ms = 0;          // failures of runs started at or before this count as seen
  bool operator==(const HistoryFile&) const = default;
};

struct HistoryRecord {
  using Record = HistoryFile;
  static constexpr std::string_view display_name = "backup history";
  static HistoryFile defaults() { return {}; }
  static ErrorOr<HistoryFile> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const HistoryFile& file);
};

inline constexpr std::size_t backup_history_limit = 500;

std::filesystem::path backup_history_path(const std::filesystem::path& data_dir);

nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);

struct BackupCounts {
  std::uint64_t transferred = 0;
  std::uint64_t skipped = 0;
};

// A new entry for one run; the outcome is its counts or its error text.
HistoryEntry new_history_entry(const std::string& project_path, const std::string& kind, const std::string& trigger,
                               const std::optional<std::string>& destination, std::uint64_t at_ms,
                               std::chrono::nanoseconds duration, const ErrorOr<BackupCounts>& outcome);

// Records the entry; true only when it was stored as a failure to announce.
// Never fails: its own failures are logged and give false.
bool append_backup_history(const std::filesystem::path& data_dir, HistoryEntry entry);

// The file, else its backup, else an empty history (logged). Never fails.
HistoryFile load_backup_history(const std::filesystem::path& history_file);

// The caller holds the file's lock and passes the validity of its load.
ErrorOr<void> save_backup_history(const std::filesystem::path& history_file, const HistoryFile& file,
                                  bool current_valid);

std::uint64_t count_unseen_backup_failures(const std::filesystem::path& data_dir);

// "keyLocked", "keyMissing" or "keyChanged" for a key failure, else none.
std::optional<std::string> collapsible_failure_code(const HistoryEntry& entry);

// The last `limit` entries, newest first.
std::vector<HistoryEntry> recent_backup_history(const std::filesystem::path& data_dir, std::uint32_t limit);

// Moves `seen_ms` forward to `now_ms`, never back.
ErrorOr<void> mark_backup_history_seen(const std::filesystem::path& data_dir, std::optional<std::uint64_t> now_ms);

// Empties the entries and keeps `seen_ms`.
ErrorOr<void> clear_backup_history(const std::filesystem::path& data_dir);

}  // namespace corvane
