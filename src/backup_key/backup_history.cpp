/*
 * Keeps the backup runs in one JSON file and decides, as a run is appended, whether its failure is
 * to be announced. An append loads the file under its lock, folds or judges the new entry against
 * the stored ones, trims the list and saves it. That judgement rests on the stored entries alone,
 * so what was trimmed or cleared no longer holds back an announcement. Errors are stored as text,
 * and their codes are read back from it.
 */
#include "backup_key/backup_history.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <mutex>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::field;
using json::optional_text_json;
using json::read_bool;
using json::read_optional_string;
using json::read_string;
using json::read_u64;
using json::Value;

constexpr std::string_view log_target = "corvane::backup_history";
// Six hours less one millisecond: a new announcement needs at least six hours.
constexpr std::uint64_t announcement_window_ms = 21'599'999;

ErrorOr<HistoryEntry> read_entry(const Value& value) {
  HistoryEntry e;
  TRY(value.fields("struct HistoryEntry", {
                                              field("at_ms", true, e.at_ms, read_u64),
                                              field("duration_ms", true, e.duration_ms, read_u64),
                                              field("project_path", true, e.project_path, read_string),
                                              field("project_name", true, e.project_name, read_string),
                                              field("kind", true, e.kind, read_string),
                                              field("trigger", true, e.trigger, read_string),
                                              field("ok", true, e.ok, read_bool),
                                              field("error", false, e.error, read_optional_string),
                                              field("transferred", true, e.transferred, read_u64),
                                              field("skipped", true, e.skipped, read_u64),
                                              field("destination", false, e.destination, read_optional_string),
                                              field("notified", false, e.notified, read_bool),
                                              field("warning", false, e.warning, read_optional_string),
                                          }));
  return e;
}

ErrorOr<std::vector<HistoryEntry>> read_entries(const Value& value) { return value.list(read_entry); }

// The last component when it is a plain name, else the whole path.
std::string project_name_of(const std::string& path) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that an empty path still gets one pass. When no slash is left, find
  // gives npos, which min turns into the path's end. "/home/site/./" yields "", "home", "site",
  // "." and "", so "site" is kept.
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view piece(path.data() + start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  // "/" leaves no name and "/a/.." ends in "..", which names no folder by itself; both come back
  // whole.
  if (last.empty() || last == "..") return path;
  return std::string(last);
}

// Path and destination together identify a schedule, and two absent destinations count as equal.
// Stored manual runs never match, so a manual success does not end a schedule's quiet time.
bool same_schedule(const HistoryEntry& stored, const HistoryEntry& entry) {
  return stored.project_path == entry.project_path && stored.destination == entry.destination &&
         stored.trigger == "scheduled";
}

// The stored failure text, its code read once.
std::optional<Error> entry_error(const HistoryEntry& entry) {
  if (!entry.error) return std::nullopt;
  return Error::from_text(*entry.error);
}

// A cancelled run is stored as failed, but it is neither announced nor counted as unseen.
bool is_cancelled(const HistoryEntry& entry) {
  auto error = entry_error(entry);
  return error && has_code(*error, codes::backup_cancelled);
}

// A scheduled failure is announced unless the schedule's last announcement
// is less than six hours old and no success came after it.
bool announce_failure(const std::vector<HistoryEntry>& entries, const HistoryEntry& entry) {
  if (entry.ok || is_cancelled(entry) || entry.trigger != "scheduled") return false;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Failures that were not announced are passed over, so they don't prolong the window: with one
    // announced at 0 h and a silent one at 3 h, the next at 6 h comes 21,600,000 ms after the
    // announcement and is announced again.
    if (!same_schedule(*it, entry) || (!it->ok && !it->notified)) continue;
    if (it->ok) return true;
    // If the clock was set back, the plain difference would wrap to a huge number and announce; 0
    // keeps the failure silent.
    std::uint64_t since = entry.at_ms > it->at_ms ? entry.at_ms - it->at_ms : 0;
    return since > announcement_window_ms;
  }
  return true;
}

}  // namespace

ErrorOr<HistoryFile> HistoryRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [](const Value& root) -> ErrorOr<HistoryFile> {
    HistoryFile file;
    TRY(root.fields("struct HistoryFile", {
                                              field("entries", false, file.entries, read_entries),
                                              field("seen_ms", false, file.seen_ms, read_u64),
                                          }));
    return file;
  });
}

nlohmann::ordered_json HistoryRecord::encode(const HistoryFile& file) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : file.entries) entries.push_back(history_entry_json(entry));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entries"] = std::move(entries);
  out["seen_ms"] = file.seen_ms;
  return out;
}

fs::path backup_history_path(const fs::path& data_dir) { return data_dir / "backup-history.json"; }

nlohmann::ordered_json history_entry_json(const HistoryEntry& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["at_ms"] = e.at_ms;
  out["duration_ms"] = e.duration_ms;
  out["project_path"] = e.project_path;
  out["project_name"] = e.project_name;
  out["kind"] = e.kind;
  out["trigger"] = e.trigger;
  out["ok"] = e.ok;
  out["error"] = optional_text_json(e.error);
  out["transferred"] = e.transferred;
  out["skipped"] = e.skipped;
  out["destination"] = optional_text_json(e.destination);
  out["notified"] = e.notified;
  out["warning"] = optional_text_json(e.warning);
  return out;
}

HistoryEntry new_history_entry(const std::string& project_path, const std::string& kind, const std::string& trigger,
                               const std::optional<std::string>& destination, std::uint64_t at_ms,
                               std::chrono::nanoseconds duration, const ErrorOr<BackupCounts>& outcome) {
  HistoryEntry entry;
  entry.at_ms = at_ms;
  // A negative duration becomes 0 before the cast, since -5 ms would otherwise turn into a huge
  // unsigned value. Fractions of a millisecond are dropped.
  entry.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  entry.project_path = project_path;
  entry.project_name = project_name_of(project_path);
  entry.kind = kind;
  entry.trigger = trigger;
  entry.destination = destination;
  entry.ok = outcome.has_value();
  if (outcome) {
    entry.transferred = outcome->transferred;
    entry.skipped = outcome->skipped;
  } else {
    entry.error = outcome.error().text();
  }
  return entry;
}

bool append_backup_history(const fs::path& data_dir, HistoryEntry entry) {
  // A conflict means another run holds the destination: not a run of its own.
  if (auto error = entry_error(entry); error && has_code(*error, codes::backup_conflict)) return false;
  const fs::path path = backup_history_path(data_dir);
  // The lock spans load, change and save; released in between, two runs ending together could each
  // save a list without the other's entry.
  auto lock = json_file_lock(path);
  std::lock_guard guard(*lock);
  auto loaded = load_json_with_backup<HistoryRecord>(path);
  // Nothing is saved after a failed load, so the file isn't overwritten with a list that lacks its
  // entries.
  if (!loaded) {
    log::warn(log_target, "failed to record the backup history: {}", loaded.error());
    return false;
  }
  auto& entries = loaded->record.entries;
  bool added = true;
  // Key failures skip the six-hour rule. Two scheduled keyLocked runs in a row leave one entry,
  // but keyLocked followed by keyMissing, or by a success and keyLocked again, adds an entry and
  // announces it even minutes later.
  if (auto code = collapsible_failure_code(entry)) {
    // Searching from the back finds the schedule's latest run; a success there has no code and so
    // ends the folding.
    auto previous = std::find_if(entries.rbegin(), entries.rend(),
                                 [&](const HistoryEntry& stored) { return same_schedule(stored, entry); });
    if (previous != entries.rend() && collapsible_failure_code(*previous) == code)
      added = false;
    else
      entry.notified = entry.trigger == "scheduled";
  } else {
    entry.notified = announce_failure(entries, entry);
  }
  if (added) {
    entries.push_back(entry);
    if (entries.size() > backup_history_limit)
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - backup_history_limit));
  }
  if (auto saved = save_backup_history(path, loaded->record, loaded->current_valid); !saved) {
    log::warn(log_target, "failed to record the backup history: {}", saved.error());
    // An announcement that was not stored could not hold back the next one, so none is made.
    return false;
  }
  return added && entry.notified;
}

HistoryFile load_backup_history(const fs::path& history_file) { return load_json_or_default<HistoryRecord>(history_file); }

ErrorOr<void> save_backup_history(const fs::path& history_file, const HistoryFile& file, bool current_valid) {
  return save_json_atomic<HistoryRecord>(history_file, file, current_valid);
}

std::uint64_t count_unseen_backup_failures(const fs::path& data_dir) {
  auto file = load_backup_history(backup_history_path(data_dir));
  return static_cast<std::uint64_t>(std::count_if(file.entries.begin(), file.entries.end(), [&](const HistoryEntry& e) {
    // A start equal to the mark is already seen: with seen_ms 1000, failures at 1000 and 1001
    // count as one. A folded series counts once, by its first run.
    return !e.ok && !is_cancelled(e) && e.at_ms > file.seen_ms;
  }));
}

std::optional<std::string> collapsible_failure_code(const HistoryEntry& entry) {
  if (!entry.error) return std::nullopt;
  // A bare code counts as well as "code::message".
  auto code = entry_error(entry)->code();
  if (!code) code = find_error_code(*entry.error);
  if (code == codes::key_locked || code == codes::key_missing || code == codes::key_changed)
    return std::string(code->name());
  return std::nullopt;
}

std::vector<HistoryEntry> recent_backup_history(const fs::path& data_dir, std::uint32_t limit) {
  auto file = load_backup_history(backup_history_path(data_dir));
  // Clamped so that the range can't run past the oldest entry. Of entries 1, 2, 3 a limit of 2
  // gives 3, 2, and 0 gives none.
  std::size_t count = std::min<std::size_t>(limit, file.entries.size());
  return std::vector<HistoryEntry>(file.entries.rbegin(), file.entries.rbegin() + static_cast<std::ptrdiff_t>(count));
}

ErrorOr<void> mark_backup_history_seen(const fs::path& data_dir, std::optional<std::uint64_t> now_ms) {
  return modify_json_file<HistoryRecord>(backup_history_path(data_dir), [&](HistoryFile& file) {
    // Without a time the mark stays as it is. An older time must not win, or failures already seen
    // would be counted again.
    if (now_ms) file.seen_ms = std::max(file.seen_ms, *now_ms);
  });
}

// With the stored runs gone, a schedule's next failure is judged as if it were its first.
ErrorOr<void> clear_backup_history(const fs::path& data_dir) {
  return modify_json_file<HistoryRecord>(backup_history_path(data_dir), [](HistoryFile& file) { file.entries.clear(); });
}

}  // namespace corvane
