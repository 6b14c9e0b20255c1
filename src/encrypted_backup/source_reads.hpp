#pragma once
// Reading the user's files into a snapshot. A painting app that saves over
// its file while the snapshot reads it leaves bytes of both versions in what
// was read, at the same size: the length alone cannot tell. A read counts
// only when what the file system says of the file (size, modification and
// change times, inode) is the same after the last byte as before the first;
// otherwise the file is read again, and a file that never holds still fails
// the run with "backupSourceChanged".

#include "core/error.hpp"

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace corvane::encrypted_backup {

// A file is read at most this many times in one run.
inline constexpr int source_reads = 3;

struct SourceState {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const SourceState&) const = default;
};

SourceState source_state(const struct stat& status);

// The state of the open file, taken before its first byte is read.
ErrorOr<SourceState> state_before_read(int fd, const std::filesystem::path& full, struct stat& status);

// After the last byte: the path still names the file of `before`, unchanged.
bool held_still(const std::filesystem::path& full, const SourceState& before);

// Reads from `offset` until `out` holds `limit` bytes or the file ends; the
// count read, or the system's error text.
ErrorOr<std::size_t> read_source_at(int fd, std::uint8_t* out, std::size_t limit, std::uint64_t offset);

ErrorOr<void> source_changed(const std::filesystem::path& full);

// Test programs change a file at the moment it is read through this;
// shipped programs link no definition of source_read_seams() and get none.
struct SourceReadSeams {
  // Takes the place of one pread of a source file, with its contract; it
  // may be called on several threads at once.
  std::function<ssize_t(int fd, std::uint8_t* out, std::size_t size, off_t offset)> read;
};
SourceReadSeams* source_read_seams();

}  // namespace corvane::encrypted_backup
