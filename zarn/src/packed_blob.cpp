/*
 * Finds one object in a set of pack folders and inflates it piece by piece, so memory use stays
 * fixed whatever the object's size. open looks the id up in each index through offset_in, reads
 * the record's head at the offset found, and hands the descriptor to a Stream placed just past
 * that head. Each read then carries on where the last one stopped, checking the running total
 * against the size the head gave.
 */
#include "packed_blob.hpp"

#include <zlib.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

constexpr size_t sha_bytes = GIT_OID_RAWSZ;
constexpr size_t head_bytes = 8 + 256 * 4;  // magic, version, fan-out
constexpr int blob_type = 3;           // the pack's own numbering of object types

// Index numbers are stored high byte first: 00 00 01 02 reads as 258.
uint32_t be32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a version 2 index says its pack holds `id`; none when it does not (or the index is not
// one zarn reads, which leaves the object to libgit2).
std::optional<uint64_t> offset_in(const std::string& idx_path, const git_oid& id) {
  Fd idx{::open(idx_path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info;
  // Even an index of no ids has its head and two closing checksums, so anything shorter is turned
  // away before the mapping is read.
  if (idx.fd < 0 || ::fstat(idx.fd, &info) != 0 || static_cast<size_t>(info.st_size) < head_bytes + 2 * sha_bytes) return std::nullopt;
  const size_t size = static_cast<size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, idx.fd, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  std::optional<uint64_t> offset;
  const uint64_t count = be32(bytes + head_bytes - 4);
  // count is the last fan-out entry, the total of ids. Each id takes 20 bytes, a 4-byte CRC and a
  // 4-byte offset, and all of that must fit in the file before the tables are touched.
  if (std::memcmp(bytes, "\377tOc", 4) == 0 && be32(bytes + 4) == 2 && head_bytes + count * (sha_bytes + 8) + 2 * sha_bytes <= size) {
    const unsigned char first = id.id[0];
    // Fan-out entry b counts the ids whose first byte is at most b. For first byte 2, with entry 1
    // at 10 and entry 2 at 14, only places 10 to 13 are searched.
    uint64_t lo = first ? be32(bytes + 8 + 4 * (first - 1)) : 0, hi = be32(bytes + 8 + 4 * first);
    const unsigned char* ids = bytes + head_bytes;
    // Capping hi at count keeps a damaged fan-out entry from leading past the id table.
    while (lo < std::min(hi, count)) {
      const uint64_t mid = lo + (std::min(hi, count) - lo) / 2;
      const int order = std::memcmp(ids + mid * sha_bytes, id.id, sha_bytes);
      if (order == 0) {
        const uint32_t small = be32(bytes + head_bytes + count * (sha_bytes + 4) + mid * 4);
        if (!(small & 0x80000000u)) {
          offset = small;
        } else {
          // With the high bit set, the other 31 bits are a place in the table of 8-byte offsets
          // that follows the 4-byte ones.
          const size_t at = head_bytes + count * (sha_bytes + 8) + size_t(small & 0x7fffffffu) * 8;
          if (at + 8 + 2 * sha_bytes <= size) offset = uint64_t(be32(bytes + at)) << 32 | be32(bytes + at + 4);
        }
        break;
      }
      if (order < 0) lo = mid + 1;
      else hi = mid;
    }
  }
  ::munmap(mapped, size);
  return offset;
}

class Stream final : public PackedBlobStream {
 public:
  // Takes over fd, which the destructor closes; at must point at the first deflated byte.
  Stream(int fd, uint64_t at, uint64_t size) : fd_(fd), at_(at), size_(size) {}
  ~Stream() override {
    if (started_) inflateEnd(&inflater_);
    ::close(fd_);
  }
  bool start() {
    started_ = inflateInit(&inflater_) == Z_OK;
    return started_;
  }
  uint64_t size() const override { return size_; }

  size_t read(char* buffer, size_t limit) override {
    if (ended_ || limit == 0) return 0;
    inflater_.next_out = reinterpret_cast<Bytef*>(buffer);
    inflater_.avail_out = static_cast<uInt>(std::min<size_t>(limit, 1u << 30));
    // Runs until the buffer is full or the deflated data ends.
    while (inflater_.avail_out > 0 && !ended_) {
      if (inflater_.avail_in == 0) {
        ssize_t got;
        while ((got = ::pread(fd_, in_, sizeof in_, static_cast<off_t>(at_))) < 0 && errno == EINTR) {}
        if (got < 0) throw Fail(std::string("the pack cannot be read: ") + std::strerror(errno));
        if (got == 0) throw Fail("the pack ends inside the version");
        at_ += static_cast<uint64_t>(got);
        inflater_.next_in = in_;
        inflater_.avail_in = static_cast<uInt>(got);
      }
      const int rc = ::inflate(&inflater_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) throw Fail("the pack's record of the version is damaged");
    }
    const size_t got = limit - inflater_.avail_out;
    given_ += got;
    if (given_ > size_) throw Fail("the pack holds more bytes of the version than its record says");
    // The last bytes may fill the buffer before inflate reports the end, so a short total is
    // judged only once ended_ is set.
    if (ended_ && given_ != size_) throw Fail("the pack holds fewer bytes of the version than its record says");
    return got;
  }

 private:
  int fd_;
  uint64_t at_, size_, given_ = 0;
  z_stream inflater_{};
  bool started_ = false, ended_ = false;
  Bytef in_[1 << 16];
};

}  // namespace

std::unique_ptr<PackedBlobStream> PackedBlobStream::open(const std::vector<std::string>& pack_dirs, const git_oid& id) {
  for (const auto& dir : pack_dirs) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) continue;
    std::vector<std::string> packs;
    while (dirent* entry = ::readdir(folder)) {
      std::string_view name = entry->d_name;
      if (name.starts_with("pack-") && name.ends_with(".idx")) packs.emplace_back(name.substr(0, name.size() - 4));
    }
    ::closedir(folder);
    for (const auto& pack : packs) {
      auto at = offset_in(dir + "/" + pack + ".idx", id);
      if (!at) continue;
      int fd = ::open((dir + "/" + pack + ".pack").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // The record's head: the type in bits 4-6 of the first byte, the size in 7-bit groups.
      unsigned char head[16];
      const ssize_t got = ::pread(fd, head, sizeof head, static_cast<off_t>(*at));
      uint64_t size = head[0] & 0x0f;
      size_t used = 1;
      // Bytes b5 0a give type 3 and size 5 + (10 << 4) = 165, with used at 2.
      for (int shift = 4; got > 0 && (head[used - 1] & 0x80) && used < static_cast<size_t>(got) && shift < 64; shift += 7)
        size |= uint64_t(head[used++] & 0x7f) << shift;
      if (got <= 0 || ((head[0] >> 4) & 7) != blob_type || (head[used - 1] & 0x80)) {
        ::close(fd);
        return nullptr;  // a delta (or not a version at all): libgit2 reads it
      }
      auto stream = std::make_unique<Stream>(fd, *at + used, size);
      // On failure the stream's destructor closes fd.
      if (!stream->start()) return nullptr;
      return stream;
    }
  }
  return nullptr;
}

}  // namespace zarn
