/*
 * Reads byte ranges of a file by position, takes little-endian fields from a buffer, and builds
 * the errors and printable names that the ZIP code reports.
 */
#include "plugin/zip_bytes.hpp"

#include "base/errno_text.hpp"
#include "base/utf8.hpp"

#include <cerrno>
#include <unistd.h>

namespace corvane::plugin::zip {

ErrorOr<Bytes> read_at(int fd, std::uint64_t offset, std::size_t length) {
  Bytes out(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    // A signal may interrupt pread, and it may return fewer bytes than asked, so the loop goes on
    // from `done`.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_without_code(base::errno_text(errno));
    if (got == 0) return fail_without_code("the file ends early");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::span<const std::uint8_t> Cursor::bytes(std::size_t length) {
  if (length > left()) {
    // Jumping to the end makes later non-empty reads come up short too, instead of taking bytes
    // from the wrong place.
    short_ = true;
    at_ = bytes_.size();
    return {};
  }
  auto out = bytes_.subspan(at_, length);
  at_ += length;
  return out;
}

std::uint64_t Cursor::take(std::size_t length) {
  std::uint64_t value = 0;
  auto field = bytes(length);
  // The bytes 34 12 give 0x1234; the empty span of a short read leaves 0.
  for (std::size_t i = 0; i < field.size(); ++i) value |= static_cast<std::uint64_t>(field[i]) << (8 * i);
  return value;
}

std::unexpected<Error> malformed(std::string_view why) {
  return fail(codes::invalid_plugin_zip, fmt::format("not a valid ZIP file: {}", why));
}

std::unexpected<Error> ambiguous(std::string_view why) {
  return fail(codes::invalid_plugin_zip, fmt::format("other ZIP tools would read this ZIP differently: {}", why));
}

std::string shown(std::string_view name) { return base::lossy_utf8(name); }

}  // namespace corvane::plugin::zip
