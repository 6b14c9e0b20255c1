#pragma once
// A ZIP writer that gives the same bytes for the same entries every time:
// DEFLATE at level 6, the time 1980-01-01 00:00:00, the Unix mode 0100644,
// no extra fields, no comments, no data descriptors and no ZIP64 records
// (anything that would need one is refused).
#include "result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bundleseal {

class ZipWriter {
 public:
  // Writes to the open descriptor `fd`, which the caller owns.
  explicit ZipWriter(int fd) : fd_(fd) {}

  // Adds one entry. Errors: "failed to add {name} to zip: {}" when the entry
  // cannot be started, "failed to write {name} into zip: {}" when its bytes
  // cannot be compressed or written.
  Result<void> add(std::string_view name, std::span<const std::uint8_t> data);

  // Writes the central directory and its end record. Error:
  // "failed to finalize zip: {}".
  Result<void> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc32;
    std::uint32_t compressed_size;
    std::uint32_t size;
    std::uint32_t local_header_offset;
  };

  Result<void> write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace bundleseal
