/*
 * Notices a source file changing while it is read. The caller takes a state from the open
 * descriptor, reads bytes by position, then asks whether the path still shows the same state. The
 * first look goes through the descriptor and the second through the path, so a file replaced by a
 * rename is noticed as well.
 */
#include "encrypted_backup/source_reads.hpp"

#include "base/errno_text.hpp"

#include <cerrno>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

__attribute__((weak)) SourceReadSeams* source_read_seams() { return nullptr; }

namespace {

std::int64_t ns_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

SourceState source_state(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), ns_of(status.st_mtim), ns_of(status.st_ctim),
          static_cast<std::uint64_t>(status.st_ino)};
}

ErrorOr<SourceState> state_before_read(int fd, const fs::path& full, struct stat& status) {
  if (::fstat(fd, &status) != 0) return fail_without_code(fmt::format("failed to inspect {}: {}", full.string(), base::errno_text()));
  return source_state(status);
}

// A replaced file has another inode even while the old descriptor still reads fine. A path that
// can no longer be inspected counts as changed.
bool held_still(const fs::path& full, const SourceState& before) {
  struct stat after {};
  return ::stat(full.c_str(), &after) == 0 && source_state(after) == before;
}

ErrorOr<std::size_t> read_source_at(int fd, std::uint8_t* out, std::size_t limit, std::uint64_t offset) {
  static SourceReadSeams* const seams = source_read_seams();
  std::size_t total = 0;
  while (total < limit) {
    auto at = static_cast<off_t>(offset + total);
    auto got = seams && seams->read ? seams->read(fd, out + total, limit - total, at)
                                    : ::pread(fd, out + total, limit - total, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text());
    }
    // End of file is no error here: the caller sees it as a count below `limit`.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

ErrorOr<void> source_changed(const fs::path& full) {
  return fail(codes::backup_source_changed, fmt::format("file changed during backup: {}", full.string()));
}

}  // namespace corvane::encrypted_backup
