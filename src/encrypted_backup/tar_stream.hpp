#pragma once
// The tar stream of the backup archive: the header bytes its writer
// produces, and the one small reader that the archive index, the read-back
// check and the look into existing archives share.

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::encrypted_backup {

inline constexpr std::size_t tar_block = 512;

// An entry's data may end no further than this: its end and padding must
// stay a file offset.
inline constexpr std::uint64_t max_tar_entry_size = std::uint64_t{1} << 62;

// The GNU form with mode 0600, no owner, time 0, type flag NUL.
std::array<std::uint8_t, tar_block> tar_header(std::string_view name, std::uint64_t size);

// The checksum of a header: its bytes summed with the checksum field read as
// eight spaces.
std::uint32_t tar_header_sum(const std::array<std::uint8_t, tar_block>& header);

struct TarEntry {
  std::string name;  // GNU long names and pax paths applied; lossy UTF-8, "\" turned into "/"
  char type = 0;     // the header's type flag
  std::uint64_t size = 0;
  std::uint64_t data_offset = 0;
  bool regular() const { return type == '\0' || type == '0'; }
};

// Reads entries by position from an open file; it owns nothing.
class TarReader {
 public:
  explicit TarReader(int fd) : fd_(fd) {}

  // The next entry, or none at the end of the stream (a zero block or the end
  // of the file). Errors are the reader's own texts, without a code.
  ErrorOr<std::optional<TarEntry>> next();

  // Reads up to `size` bytes of the current entry's data from where the last
  // read stopped; 0 at its end (or at the end of the file).
  ErrorOr<std::size_t> read_data(std::uint8_t* out, std::size_t size);

 private:
  ErrorOr<std::size_t> read_at(std::uint64_t offset, std::uint8_t* out, std::size_t size);

  int fd_;
  std::uint64_t next_header_ = 0;
  std::uint64_t data_position_ = 0;
  std::uint64_t data_end_ = 0;
};

}  // namespace corvane::encrypted_backup
