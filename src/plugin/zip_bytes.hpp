#pragma once
// Pieces the plugin ZIP reader shares between its structure checks and its
// entry reads: positioned reads of the file, little-endian fields, and the
// two kinds of refusal.

#include "core/error.hpp"
#include "plugin/files.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::plugin::zip {

// Exactly `length` bytes at `offset`; the error is the system's description,
// or a note that the file ended first.
ErrorOr<Bytes> read_at(int fd, std::uint64_t offset, std::size_t length);

// Little-endian fields read in turn; a read past the end yields 0 and marks
// the cursor short, which the caller checks once.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  std::size_t at() const { return at_; }
  bool short_read() const { return short_; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::span<const std::uint8_t> bytes(std::size_t length);

 private:
  std::uint64_t take(std::size_t length);
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool short_ = false;
};

// Not a ZIP, or a damaged one.
std::unexpected<Error> malformed(std::string_view why);
// A ZIP that some common reader would read otherwise than this one.
std::unexpected<Error> ambiguous(std::string_view why);

// An entry name as messages show it.
std::string shown(std::string_view name);

}  // namespace corvane::plugin::zip
