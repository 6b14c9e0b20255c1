#pragma once
// Every JSON state file goes through here: one process-wide lock per file
// path, reading with a fallback to `<file>.bak`, and replacement through a
// fresh, flushed temporary file, so a crash or a full disk never leaves a
// half-written file and an unreadable file is set aside, never overwritten.
//
// A record plugs in through a traits type:
//   struct CounterRecord {
//     using Record = Counter;
//     static constexpr std::string_view display_name = "counter";
//     static Counter defaults();
//     static ErrorOr<Counter> parse(std::string_view bytes);  // the reader's message on refusal
//     static nlohmann::ordered_json encode(const Counter&);   // keys in stored order
//   };
//
// A change runs: lock = json_file_lock(path); lock it; load_json_with_backup;
// change; save_json_atomic with the loader's current_valid; unlock. The locks
// are not re-entrant: while holding one, call only load_json_with_backup and
// save_json_atomic for that path.

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

template <typename T>
concept JsonRecordTraits = requires(std::string_view bytes, const typename T::Record& record) {
  { T::display_name } -> std::convertible_to<std::string_view>;
  { T::defaults() } -> std::same_as<typename T::Record>;
  { T::parse(bytes) } -> std::same_as<ErrorOr<typename T::Record>>;
  { T::encode(record) } -> std::same_as<nlohmann::ordered_json>;
};

template <typename R>
struct LoadedJson {
  R record;
  bool current_valid;  // the file itself (not its backup) was read and parsed
};

using JsonFileLock = std::shared_ptr<std::mutex>;

// The one lock of this path. Paths are compared component by component and
// not resolved: "a//b/" and "a/./b" share a lock, a link or a relative form
// of the same file does not.
JsonFileLock json_file_lock(const std::filesystem::path& path);

// The path with the text appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The next number of the process-wide counter shared by temporary and
// set-aside names (`.tmp-<pid>-<n>`, `.corrupt-<pid>-<n>`).
std::uint64_t draw_json_name_number();

// The whole file, or nothing when it does not exist.
// Error: "failed to read {path}: {reason}".
ErrorOr<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path);

// Creates `<file>.tmp-<pid>-<n>` as a new file, writes and flushes it.
ErrorOr<std::filesystem::path> write_temp_json(const std::filesystem::path& path, std::string_view bytes,
                                               std::string_view display_name);

// The checks before encoding: a parent folder, created when missing.
ErrorOr<void> prepare_json_folder(const std::filesystem::path& path, std::string_view display_name);

// Steps after encoding: temporary file, `.bak` rotation or set-aside,
// rename into place, folder flush.
ErrorOr<void> replace_json_file(const std::filesystem::path& path, std::string_view bytes, bool current_valid,
                                std::string_view display_name);

inline constexpr std::string_view atomic_json_log_target = "corvane::atomic_json";

template <JsonRecordTraits T>
ErrorOr<std::optional<typename T::Record>> read_json_file(const std::filesystem::path& path) {
  auto bytes = TRY(read_file_bytes(path));
  if (!bytes) return std::nullopt;
  auto record = T::parse(*bytes);
  if (!record) return fail_without_code(fmt::format("failed to parse {}: {}", path.string(), record.error()));
  return std::move(*record);
}

// The file, else its `.bak` (current_valid false), else the defaults when
// both are missing. The caller holds the lock.
template <JsonRecordTraits T>
ErrorOr<LoadedJson<typename T::Record>> load_json_with_backup(const std::filesystem::path& path) {
  auto current = read_json_file<T>(path);
  if (current && *current) return LoadedJson<typename T::Record>{std::move(**current), true};
  auto backup = read_json_file<T>(path_with_suffix(path, ".bak"));
  if (backup && *backup) return LoadedJson<typename T::Record>{std::move(**backup), false};
  if (!current) return fail(std::move(current).error());
  if (!backup) return fail(std::move(backup).error());
  return LoadedJson<typename T::Record>{T::defaults(), false};
}

// For readers only: takes the lock itself and never fails; an unreadable
// file and backup are logged and give the defaults.
template <JsonRecordTraits T>
typename T::Record load_json_or_default(const std::filesystem::path& path) {
  auto lock = json_file_lock(path);
  ErrorOr<LoadedJson<typename T::Record>> loaded = [&] {
    std::lock_guard guard(*lock);
    return load_json_with_backup<T>(path);
  }();
  if (loaded) return std::move(loaded->record);
  log::error(atomic_json_log_target, "failed to load {}: {}", T::display_name, loaded.error());
  return T::defaults();
}

// Replaces the file with the record. The caller holds the lock and passes
// the current_valid of its own load.
template <JsonRecordTraits T>
ErrorOr<void> save_json_atomic(const std::filesystem::path& path, const typename T::Record& record, bool current_valid) {
  TRY(prepare_json_folder(path, T::display_name));
  auto bytes = json::write_pretty(T::encode(record));
  if (!bytes) return fail_without_code(fmt::format("failed to encode {}: {}", T::display_name, bytes.error()));
  return replace_json_file(path, *bytes, current_valid, T::display_name);
}

// One whole read-modify-write under the file's lock. A failed load writes
// nothing and is the result.
template <JsonRecordTraits T, typename Change>
  requires std::invocable<Change&, typename T::Record&>
ErrorOr<void> modify_json_file(const std::filesystem::path& path, Change&& change) {
  auto lock = json_file_lock(path);
  std::lock_guard guard(*lock);
  auto loaded = TRY(load_json_with_backup<T>(path));
  change(loaded.record);
  return save_json_atomic<T>(path, loaded.record, loaded.current_valid);
}

}  // namespace corvane
