/*
 * Writes single tar headers and walks an archive by position. The reader's next() checks a header,
 * notes where its data and the following header lie, and folds extended headers into the ordinary
 * entry after them; read_data() then serves that entry's bytes. Both share the position fields, so
 * read_data() gives nothing before the first next(), and each next() drops whatever data was left
 * unread. All reads use pread, which leaves the descriptor's own offset alone.
 */
#include "encrypted_backup/tar_stream.hpp"

#include "base/errno_text.hpp"
#include "base/utf8.hpp"
#include "zarn_client/engine_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace {

void put_text(std::array<std::uint8_t, tar_block>& header, std::size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024. The entry size limit
// keeps the addition from overflowing.
std::uint64_t padded(std::uint64_t size) { return (size + tar_block - 1) / tar_block * tar_block; }

std::optional<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t length) {
  // The top bit of the first byte marks a binary big-endian number. In the 12-byte size field, 8
  // GiB is 0x80, six zero bytes, 0x02 and four zero bytes.
  if (field[0] & 0x80) {  // base-256
    std::uint64_t value = field[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
      // The next shift by 8 would push set bits out of the 64, so the number is refused instead of
      // wrapped.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Times 8 is a shift by 3, so any of the top three bits being set means overflow.
    if (value >> 61) return std::nullopt;
    value = value * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field of only blanks or NULs counts as 0, not as an error.
  if (!any) return 0;
  return value;
}

// A field may be filled to its last byte with no NUL, as a 100-byte name does, so the search is
// bounded by the length.
std::string field_text(const std::uint8_t* field, std::size_t length) {
  auto end = std::find(field, field + length, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// What a pax extended header says of the entry that follows it. Of its
// records only those that change where the entry's data ends or what it is
// called matter here; the others (times, owners, links) are skipped.
struct PaxRecords {
  // Left unset when no such record occurs; the entry's own header then decides.
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;  // up to 19 digits cannot overflow
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Each record is "<length> <key>=<value>\n", the length counting the whole
// record in bytes.
ErrorOr<PaxRecords> read_pax_records(std::string_view data) {
  PaxRecords records;
  while (!data.empty()) {
    auto space = data.find(' ');
    auto length = space == std::string_view::npos ? std::nullopt : parse_decimal(data.substr(0, space));
    // These tests guard the arithmetic below: the length must reach past the blank, or the
    // subtraction would wrap, and must stay within the data, or the newline test would read
    // outside it.
    if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n')
      return fail_without_code("malformed pax extended header");
    // For "12 path=a/b\n" the blank is at 2 and the length is 12, so 8 bytes from position 3 are
    // taken: "path=a/b".
    auto record = data.substr(space + 1, *length - space - 2);
    data.remove_prefix(*length);
    // Only the first equals sign splits the record, so a path may contain more of them.
    auto equals = record.find('=');
    if (equals == std::string_view::npos) return fail_without_code("malformed pax extended header");
    auto key = record.substr(0, equals);
    auto value = record.substr(equals + 1);
    if (key == "path") {
      records.path = std::string(value);
    } else if (key == "size") {
      records.size = parse_decimal(value);
      if (!records.size || *records.size > max_tar_entry_size) return fail_without_code("invalid size in a pax extended header");
    } else if (key.starts_with("GNU.sparse.")) {
      // The data of a sparse entry is a map and pieces, not the file.
      return fail_without_code("sparse entries are not supported");
    }
  }
  return records;
}

std::string entry_name(std::string raw) {
  auto name = base::lossy_utf8(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

std::uint32_t tar_header_sum(const std::array<std::uint8_t, tar_block>& header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
  return sum;
}

std::array<std::uint8_t, tar_block> tar_header(std::string_view name, std::uint64_t size) {
  std::array<std::uint8_t, tar_block> header{};
  put_text(header, 0, name.substr(0, 100));
  put_text(header, 100, "0000600");
  put_text(header, 124, fmt::format("{:011o}", size));
  put_text(header, 136, "00000000000");
  put_text(header, 257, "ustar ");
  put_text(header, 263, " ");
  // Must follow the other fields, which the sum covers. Its own field counts as blanks whatever it
  // holds, so storing the sum does not change it.
  put_text(header, 148, fmt::format("{:07o}", tar_header_sum(header)));
  header[155] = 0;
  return header;
}

ErrorOr<std::size_t> TarReader::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    auto got = ::pread(fd_, out + total, size - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_without_code(base::errno_text(errno));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

ErrorOr<std::optional<TarEntry>> TarReader::next() {
  std::optional<std::string> long_name;
  std::optional<std::uint64_t> pax_size;
  for (;;) {
    std::array<std::uint8_t, tar_block> header{};
    auto got = TRY(read_at(next_header_, header.data(), header.size()));
    if (got == 0) return std::optional<TarEntry>{};
    if (got < tar_block) return fail_without_code("unexpected end of file in an entry header");
    // Has to come before the checksum test: a zero block records 0 but sums to 256, eight blanks
    // of 32, and would be reported as a mismatch.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; }))
      return std::optional<TarEntry>{};
    auto recorded = parse_number(header.data() + 148, 8);
    if (!recorded || *recorded != tar_header_sum(header)) return fail_without_code("archive header checksum mismatch");
    auto size = parse_number(header.data() + 124, 12);
    if (!size || *size > max_tar_entry_size) return fail_without_code("invalid size in an entry header");
    TarEntry entry;
    entry.type = static_cast<char>(header[156]);
    bool extended = entry.type == 'L' || entry.type == 'x' || entry.type == 'g';
    // An entry past what the header's field holds (8 GiB in octal) keeps
    // its size in the pax header before it.
    entry.size = !extended && pax_size ? *pax_size : *size;
    entry.data_offset = next_header_ + tar_block;
    // Set before any data is read, so the caller may skip the data. A header at 0 with size 1000
    // has its data at 512 and the next header at 1536.
    next_header_ = entry.data_offset + padded(entry.size);
    data_position_ = entry.data_offset;
    data_end_ = entry.data_offset + entry.size;

    if (extended) {
      // Checked before the allocation below, whose size is whatever the header states.
      if (entry.size > 1048576) return fail_without_code("extended header too large");
      std::string data(entry.size, '\0');
      auto read = TRY(read_at(entry.data_offset, reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
      if (read < data.size()) return fail_without_code("unexpected end of file in an extended header");
      if (entry.type == 'L') {
        long_name = data.substr(0, data.find('\0'));
      } else if (entry.type == 'x') {
        auto records = TRY(read_pax_records(data));
        if (records.path) long_name = std::move(*records.path);
        if (records.size) pax_size = records.size;
      }
      continue;
    }
    if (long_name) {
      entry.name = entry_name(std::move(*long_name));
    } else {
      std::string name = field_text(header.data(), 100);
      // Only the form with a NUL after "ustar" has a name prefix at 345. The GNU form, which
      // tar_header writes, has a blank there instead.
      bool posix = std::memcmp(header.data() + 257, "ustar\0", 6) == 0;
      std::string prefix = posix ? field_text(header.data() + 345, 155) : std::string();
      entry.name = entry_name(prefix.empty() ? name : prefix + "/" + name);
    }
    return std::optional<TarEntry>(std::move(entry));
  }
}

ErrorOr<std::size_t> TarReader::read_data(std::uint8_t* out, std::size_t size) {
  auto left = data_end_ - data_position_;
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  if (wanted == 0) return 0;
  auto got = TRY(read_at(data_position_, out, wanted));
  data_position_ += got;
  return got;
}

}  // namespace corvane::encrypted_backup
