#include "encrypted_backup/tar_stream.hpp"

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

std::uint64_t padded(std::uint64_t size) { return (size + tar_block - 1) / tar_block * tar_block; }

std::optional<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t length) {
  if (field[0] & 0x80) {  // base-256
    std::uint64_t value = field[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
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
    if (value >> 61) return std::nullopt;
    value = value * 8 + (field[i] - '0');
    any = true;
  }
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return 0;
  return value;
}

std::string field_text(const std::uint8_t* field, std::size_t length) {
  auto end = std::find(field, field + length, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    auto space = data.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space || length > data.size()) break;
    auto record = data.substr(space + 1, length - space - 2);  // without the newline
    auto equals = record.find('=');
    if (equals != std::string_view::npos && record.substr(0, equals) == "path")
      path = std::string(record.substr(equals + 1));
    data.remove_prefix(length);
  }
  return path;
}

std::string entry_name(std::string raw) {
  auto name = lossy_utf8(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

std::array<std::uint8_t, tar_block> tar_header(std::string_view name, std::uint64_t size) {
  std::array<std::uint8_t, tar_block> header{};
  put_text(header, 0, name.substr(0, 100));
  put_text(header, 100, "0000600");
  put_text(header, 124, fmt::format("{:011o}", size));
  put_text(header, 136, "00000000000");
  put_text(header, 257, "ustar ");
  put_text(header, 263, " ");
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
  put_text(header, 148, fmt::format("{:07o}", sum));
  header[155] = 0;
  return header;
}

ErrorOr<std::size_t> TarReader::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    auto got = ::pread(fd_, out + total, size - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

ErrorOr<std::optional<TarEntry>> TarReader::next() {
  std::optional<std::string> long_name;
  for (;;) {
    std::array<std::uint8_t, tar_block> header{};
    auto got = TRY(read_at(next_header_, header.data(), header.size()));
    if (got == 0) return std::optional<TarEntry>{};
    if (got < tar_block) return fail("unexpected end of file in an entry header");
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; }))
      return std::optional<TarEntry>{};
    auto recorded = parse_number(header.data() + 148, 8);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < tar_block; ++i) sum += (i >= 148 && i < 156) ? 0x20 : header[i];
    if (!recorded || *recorded != sum) return fail("archive header checksum mismatch");
    auto size = parse_number(header.data() + 124, 12);
    if (!size) return fail("invalid size in an entry header");
    TarEntry entry;
    entry.type = static_cast<char>(header[156]);
    entry.size = *size;
    entry.data_offset = next_header_ + tar_block;
    next_header_ = entry.data_offset + padded(entry.size);
    data_position_ = entry.data_offset;
    data_end_ = entry.data_offset + entry.size;

    if (entry.type == 'L' || entry.type == 'x' || entry.type == 'g') {
      if (entry.size > 1048576) return fail("extended header too large");
      std::string data(entry.size, '\0');
      auto read = TRY(read_at(entry.data_offset, reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
      if (read < data.size()) return fail("unexpected end of file in an extended header");
      if (entry.type == 'L') {
        long_name = data.substr(0, data.find('\0'));
      } else if (entry.type == 'x') {
        if (auto path = pax_path(data)) long_name = std::move(*path);
      }
      continue;
    }
    if (long_name) {
      entry.name = entry_name(std::move(*long_name));
    } else {
      std::string name = field_text(header.data(), 100);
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
