#pragma once
// The per-project undo journal: before a copy of old versions or a restore
// of the whole folder changes a file, it keeps a copy of what stood there and
// records what it is about to write, outside the project in the
// application-data folder. One journal per project; the next undoable
// operation replaces it, a save point or a successful undo removes it, and it
// expires after seven days.
//
// Order of an undoable operation: ensure_space_for_undo_copy,
// prepare_undo_folder, keep_file_copy for every file about to change,
// write_journal (everything flushed to the disk), only then the project's
// files; on a failure undo_journal_apply over the steps done, then
// clear_undo_folder. begin_undo_journal and roll_back_journal do these steps
// for an operation that changes a list of files in order.

#include "core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace undo {

struct Step {
  std::string path;                        // project-relative, as the operation used it
  std::optional<std::string> backup;       // kept copy inside `backup`; none when no file stood there
  std::optional<std::string> written_sha;  // SHA-256 of what was written; none for a deletion
  bool operator==(const Step&) const = default;
};

struct Journal {
  std::string kind;  // "copy" or "restore"
  std::uint64_t created_at = 0;
  std::vector<Step> steps;
  std::string source_hash;
  bool operator==(const Journal&) const = default;
};

}  // namespace undo

inline constexpr std::uint64_t undo_journal_max_age = 604800;

// Seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_now();

// 16 hex digits of SHA-256 over the path text without trailing "/". No case
// folding and no separator rewriting: on this platform two folders whose
// names differ only there are two projects.
std::string undo_folder_key(std::string_view project_path);
std::filesystem::path undo_folder_for_project(const std::filesystem::path& data_dir, std::string_view project_path);

// Lowercase hex SHA-256 of the file, read in 64 KiB blocks; the system's
// error text on failure.
ErrorOr<std::string> hash_file(const std::filesystem::path& file);

ErrorOr<void> ensure_space_for_undo_copy(const std::filesystem::path& project_root,
                                         const std::filesystem::path& data_dir, std::string_view project_path,
                                         std::uint64_t temp_bytes, std::uint64_t copy_bytes);

// Discards the previous journal and makes an empty `backup` folder.
ErrorOr<std::filesystem::path> prepare_undo_folder(const std::filesystem::path& data_dir,
                                                   std::string_view project_path);

// Copies the file and flushes the copy to the disk; the system's error text
// on failure.
ErrorOr<void> keep_file_copy(const std::filesystem::path& source, const std::filesystem::path& copy);

// Flushes the `backup` folder, then writes `journal.json` through a flushed
// temporary file renamed into place, and flushes the undo folder.
ErrorOr<void> write_journal(const std::filesystem::path& data_dir, std::string_view project_path,
                            const undo::Journal& journal);

std::string encode_journal(const undo::Journal& journal);
ErrorOr<undo::Journal> parse_journal(std::string_view text);

bool journal_expired(const undo::Journal& journal, std::uint64_t now);

// The valid journal, or none; an unreadable-as-JSON or expired journal is
// removed with its folder.
std::optional<undo::Journal> read_journal(const std::filesystem::path& data_dir, std::string_view project_path,
                                          std::uint64_t now);

// Checks every step against what the operation left, then puts the kept
// copies back and deletes created files; the undo folder goes on success.
ErrorOr<std::vector<std::string>> undo_journal_apply(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& project_root,
                                                     std::string_view project_path,
                                                     const std::vector<undo::Step>& steps);

// What a new save point does, also to the journal of a run that was stopped
// part-way: the save point records the folder as it is, and the journal's
// undo offer ends with it.
void clear_undo_folder(const std::filesystem::path& data_dir, std::string_view project_path);

// One file an undoable operation is about to change.
struct PlannedChange {
  std::string path;
  std::filesystem::path target;
  bool existing = false;                   // a file stands there: its copy is kept
  std::optional<std::string> written_sha;  // none for a deletion
};

// Prepares the undo folder, keeps a copy of every existing target ("b<i>"
// for the i-th change) and writes the journal of `kind` with a step for each
// change, in order. A copy that cannot be kept clears the undo folder. A run
// stopped after this leaves a journal whose undo puts back the files changed
// so far.
ErrorOr<undo::Journal> begin_undo_journal(const std::filesystem::path& data_dir, std::string_view project_path,
                                          std::string_view kind, std::string_view source_hash,
                                          const std::vector<PlannedChange>& changes);

// After the journal's first `done` steps were carried out and the next one
// failed: undoes them and clears the undo folder. When the roll-back fails,
// the kept copies are the only copies of what stood there: they stay, with a
// journal of just the steps done, for a later undo, and the roll-back's error
// is returned.
ErrorOr<void> roll_back_journal(const std::filesystem::path& data_dir, const std::filesystem::path& project_root,
                                std::string_view project_path, const undo::Journal& journal, std::size_t done);

// {kind, created_at, source_hash, paths}.
nlohmann::json recent_operation_json(const undo::Journal& journal);

}  // namespace corvane
