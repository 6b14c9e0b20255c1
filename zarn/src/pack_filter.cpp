/*
 * Builds a bitmap from the leading bits of the ids in a folder's pack indexes, and answers from it
 * whether a pack may hold an id. A clear bit means no indexed id matches; a set bit may come from
 * another id with the same leading bits. Reading takes two passes, since the table's size depends
 * on the total id count: the first opens and checks the indexes, the second loads their ids. One
 * index that cannot be used makes the filter answer yes to everything.
 */
#include "pack_filter.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

constexpr size_t head_bytes = 8, fanout_bytes = 256 * 4, id_bytes = GIT_OID_RAWSZ;
constexpr int bits_per_id = 32;               // about one "perhaps" in 32 for an id no pack holds
constexpr int max_table_bits = 27;            // 16 MiB at most; a larger store only asks more often
constexpr size_t chunk_ids = (1u << 20) / id_bytes;

uint64_t be64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

uint32_t be32(const unsigned char* bytes) { return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]; }

// A read may return less than asked, so this loops until `size` bytes are in; reaching the end of
// the file before that is a failure.
bool read_at(int fd, unsigned char* into, size_t size, off_t at) {
  while (size > 0) {
    ssize_t got = ::pread(fd, into, size, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got, size -= static_cast<size_t>(got), at += got;
  }
  return true;
}

struct Index {
  int fd;
  uint32_t count;
};

// The index's id count, when it is a whole version 2 index: the size its count needs at least
// (ids, checksums, offsets and both trailing checksums) and a fan-out that never falls.
bool open_index(const std::string& path, Index& index) {
  // On failure no descriptor is left open; on success the caller must close it.
  index.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (index.fd < 0) return false;
  unsigned char head[head_bytes + fanout_bytes];
  struct stat info;
  bool ok = ::fstat(index.fd, &info) == 0 && read_at(index.fd, head, sizeof head, 0) &&
            std::memcmp(head, "\377tOc", 4) == 0 && be32(head + 4) == 2;
  for (int bucket = 1; ok && bucket < 256; ++bucket) ok = be32(head + head_bytes + 4 * bucket) >= be32(head + head_bytes + 4 * (bucket - 1));
  index.count = ok ? be32(head + head_bytes + fanout_bytes - 4) : 0;
  ok = ok && uint64_t(info.st_size) >= head_bytes + fanout_bytes + uint64_t(index.count) * (id_bytes + 8) + 2 * id_bytes;
  if (!ok) ::close(index.fd);
  return ok;
}

}  // namespace

PackFilter PackFilter::read(const std::string& pack_dir) {
  PackFilter filter;
  std::vector<Index> indexes;
  uint64_t ids = 0;
  if (DIR* listing = ::opendir(pack_dir.c_str())) {
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
      Index index;
      if (!open_index(pack_dir + "/" + std::string(name), index)) {
        filter.every_ = true;
        break;
      }
      indexes.push_back(index);
      ids += index.count;
    }
    ::closedir(listing);
  }
  // For 1000 ids the product is 32000, whose bit width is 15: 32768 bits in 512 words, and a shift
  // of 49. The lower bound of 6 gives one whole 64-bit word and keeps `bits - 6` from going
  // negative.
  const int bits = std::clamp(static_cast<int>(std::bit_width(ids * bits_per_id)), 6, max_table_bits);
  filter.shift_ = 64 - bits;
  if (!filter.every_ && ids > 0) filter.words_.assign(size_t{1} << (bits - 6), 0);
  std::vector<unsigned char> chunk;
  for (const Index& index : indexes) {
    // Once `every_` is set no more ids are read, but the outer loop still goes on to close each
    // index.
    for (uint32_t done = 0; !filter.every_ && done < index.count;) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk_ids, index.count - done));
      chunk.resize(size_t{count} * id_bytes);
      if (!read_at(index.fd, chunk.data(), chunk.size(), off_t(head_bytes + fanout_bytes + uint64_t(done) * id_bytes))) {
        filter.every_ = true;
        break;
      }
      for (uint32_t i = 0; i < count; ++i) {
        // Ids are hashes, so their leading bits already spread evenly. With a shift of 49, an id
        // starting with bytes 80 01 gives bit 16384: bit 0 of word 256.
        const uint64_t bit = be64(chunk.data() + size_t{i} * id_bytes) >> filter.shift_;
        filter.words_[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
      done += count;
    }
    ::close(index.fd);
  }
  if (filter.every_) filter.words_.clear();
  return filter;
}

bool PackFilter::may_hold(const git_oid& id) const {
  if (every_) return true;
  if (words_.empty()) return false;  // no pack holds anything
  const uint64_t bit = be64(id.id) >> shift_;
  return words_[bit >> 6] >> (bit & 63) & 1;
}

}  // namespace zarn
