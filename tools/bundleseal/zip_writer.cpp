/*
 * Writes a ZIP archive front to back on a descriptor, without seeking. Each add() compresses its
 * data in memory, writes a local header and the compressed bytes, and remembers an Entry. finish()
 * turns the remembered entries into the central directory and has to come once, after the last
 * add(). offset_ counts the bytes written and supplies the positions stored in the directory.
 * Sizes and offsets that do not fit the classic 32-bit fields are refused.
 */
#include "zip_writer.hpp"

#include "base/errno_text.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace bundleseal {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;                    // 2.0: DEFLATE
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;         // Unix, so the mode below counts
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                           // 00:00:00
// The fixed date and time keep the archive from depending on when it was made. Month and day count
// from 1, so the value is 32 + 1 = 33.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;     // 1980-01-01
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;   // regular file, rw-r--r--
constexpr int kCompressionLevel = 6;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();
constexpr char kNeedsZip64[] = "Large file option has not been set";

// Collects header fields in little-endian order, as ZIP requires, whatever the machine's own
// order: u32(0x04034b50) appends 50 4B 03 04. A view is valid only until the next append.
class Bytes {
 public:
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::span<const std::uint8_t> view() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Raw DEFLATE (no zlib header) of the whole of `data`.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  // Negative window bits ask for raw DEFLATE; a zlib header and checksum would make the entry
  // unreadable as ZIP method 8.
  if (int rc = deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK)
    return fail(fmt::format("cannot start compression (zlib error {})", rc));

  std::vector<std::uint8_t> out;
  std::uint8_t block[65536];
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is a uInt, which may be narrower than size_t, so the input goes in pieces of at
    // most 1 GiB. 2.5 GiB takes three pieces, and only the last gets Z_FINISH. Empty input gets it
    // at once and still yields a valid stream.
    uInt feed = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = feed;
    int flush = feed == left ? Z_FINISH : Z_NO_FLUSH;
    // A full output block means more may be waiting, so deflate runs again with a fresh block.
    // Such a call can return Z_BUF_ERROR when nothing was left, which is harmless; only
    // Z_STREAM_ERROR counts as a failure.
    do {
      stream.next_out = block;
      stream.avail_out = sizeof block;
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        return fail("compression failed");
      }
      out.insert(out.end(), block, block + (sizeof block - stream.avail_out));
    } while (stream.avail_out == 0);
    next += feed - stream.avail_in;
    left -= feed - stream.avail_in;
  }
  deflateEnd(&stream);
  return out;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
  // This call returns the starting value of the checksum, which is also the result for empty data.
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, next, n);
    next += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

Result<void> ZipWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(corvane::base::errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // Counts what was really written, so the offset is right after short writes too.
    offset_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> ZipWriter::add(std::string_view name, std::span<const std::uint8_t> data) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max())
    return fail(fmt::format("failed to add {} to zip: the entry name is too long", name));
  // The offset is checked because this entry's position has to fit a 32-bit directory field.
  if (entries_.size() >= kMaxEntries || offset_ > kMax32)
    return fail(fmt::format("failed to add {} to zip: {}", name, kNeedsZip64));
  if (data.size() > kMax32) return fail(fmt::format("failed to write {} into zip: {}", name, kNeedsZip64));

  // Compressing before anything is written makes the checksum and both sizes available for the
  // header, and a compression failure adds nothing to the file.
  auto compressed = deflate_raw(data);
  if (!compressed) return fail(fmt::format("failed to write {} into zip: {}", name, compressed.error()));
  if (compressed->size() > kMax32)
    return fail(fmt::format("failed to write {} into zip: {}", name, kNeedsZip64));

  // The checks above keep these narrowing casts from losing bits. The checksum covers the
  // uncompressed data, and offset_ is still the position where this entry's header will start.
  Entry entry{std::string(name), crc32_of(data), static_cast<std::uint32_t>(compressed->size()),
              static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(offset_)};
  Bytes header;
  header.u32(kLocalHeaderSignature);
  header.u16(kVersionNeeded);
  header.u16(0);  // flags: the names are ASCII, sizes are known up front
  header.u16(kMethodDeflate);
  header.u16(kDosTime);
  header.u16(kDosDate);
  header.u32(entry.crc32);
  header.u32(entry.compressed_size);
  header.u32(entry.size);
  // The fixed part of the header is 30 bytes, so for "plugin.toml" the data starts 30 + 11 = 41
  // bytes after the header's start.
  header.u16(static_cast<std::uint16_t>(name.size()));
  header.u16(0);  // extra field length
  header.text(name);
  if (auto ok = write_all(header.view()); !ok)
    return fail(fmt::format("failed to add {} to zip: {}", name, ok.error()));
  if (auto ok = write_all(*compressed); !ok)
    return fail(fmt::format("failed to write {} into zip: {}", name, ok.error()));
  // Recorded only after both writes succeed, so the directory never lists an incomplete entry.
  entries_.push_back(std::move(entry));
  return {};
}

Result<void> ZipWriter::finish() {
  // Taken before the directory is written, since write_all moves offset_ on.
  const std::uint64_t directory_offset = offset_;
  Bytes directory;
  for (const Entry& entry : entries_) {
    directory.u32(kCentralHeaderSignature);
    directory.u16(kVersionMadeBy);
    directory.u16(kVersionNeeded);
    directory.u16(0);  // flags
    directory.u16(kMethodDeflate);
    directory.u16(kDosTime);
    directory.u16(kDosDate);
    directory.u32(entry.crc32);
    directory.u32(entry.compressed_size);
    directory.u32(entry.size);
    directory.u16(static_cast<std::uint16_t>(entry.name.size()));
    directory.u16(0);  // extra field length
    directory.u16(0);  // comment length
    directory.u16(0);  // disk number
    directory.u16(0);  // internal attributes
    directory.u32(kExternalAttributes);
    directory.u32(entry.local_header_offset);
    directory.text(entry.name);
  }
  // Measured before the end record joins the same buffer, as the size must not include it. Each
  // entry takes 46 bytes plus its name: for plugin.toml, main.wasm and signature.sig that is 138 +
  // 33 = 171.
  const std::uint64_t directory_size = directory.view().size();
  if (directory_offset > kMax32 || directory_size > kMax32)
    return fail(fmt::format("failed to finalize zip: {}", kNeedsZip64));

  // add() refuses an entry once 65535 are held, so the count fits 16 bits.
  auto count = static_cast<std::uint16_t>(entries_.size());
  directory.u32(kEndOfCentralDirectorySignature);
  directory.u16(0);  // this disk
  directory.u16(0);  // disk with the central directory
  // The entries on this disk and the entries in total, which are equal in a single-file archive.
  directory.u16(count);
  directory.u16(count);
  directory.u32(static_cast<std::uint32_t>(directory_size));
  directory.u32(static_cast<std::uint32_t>(directory_offset));
  directory.u16(0);  // archive comment length
  if (auto ok = write_all(directory.view()); !ok)
    return fail(fmt::format("failed to finalize zip: {}", ok.error()));
  return {};
}

}  // namespace bundleseal
