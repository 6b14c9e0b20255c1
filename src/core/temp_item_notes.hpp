#pragma once
// Temporary items that operations make beside a place the user chose rather
// than in the system temporary folder: the archive's temporary file beside
// its destination, a restore's staging folder beside the restored folder.
// Each is noted in `temp-items` of the application-data folder while it may
// exist, so that the start-up clean-up finds what a killed run left there.

#include "core/startup_cleanup.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The note of one operation: the entries of `folder` whose names begin with
// `name_prefix` are this process's until the note goes with the object.
class TempItemNote {
 public:
  // A note that cannot be written is only logged: the operation goes on, and
  // its leftovers are then not found after a crash.
  static TempItemNote write(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                            std::string_view name_prefix);
  TempItemNote(TempItemNote&& other) noexcept : file_(std::exchange(other.file_, {})) {}
  TempItemNote& operator=(TempItemNote&&) = delete;
  ~TempItemNote();

 private:
  explicit TempItemNote(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;  // empty: nothing was noted
};

// What one note says, and its stored form: {"folder": …, "prefix": …}, the
// two as page texts so that a folder whose name is not UTF-8 is noted as the
// bytes it is (a plain UTF-8 name reads the same either way).
struct TempItemNoteRecord {
  std::filesystem::path folder;
  std::string prefix;
  bool operator==(const TempItemNoteRecord&) const = default;
};
std::string temp_item_note_text(const TempItemNoteRecord& note);
// None for anything but an object with two strings, the prefix not empty.
std::optional<TempItemNoteRecord> parse_temp_item_note(std::string_view text);

// For every note of a process that is gone: removes the entries it names (a
// regular file only when no live run holds a lock on it; a folder with its
// contents) and then the note. Returns the number of entries removed.
std::size_t remove_noted_leftovers(const std::filesystem::path& data_dir, const TempCleanupContext& context);

}  // namespace corvane
