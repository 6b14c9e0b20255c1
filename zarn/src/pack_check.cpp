/*
 * Looks for the first unusable pack in a folder and returns the reason as text, or nothing when no
 * problem turns up. Each index is tested before its pack, because the pack test needs two facts
 * from it: the object count and the checksum the pack must end with. The helpers return a bare
 * reason, and the public function puts the pack's name in front.
 */
#include "pack_check.hpp"

#include "util.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarn {

namespace {

constexpr size_t sha_bytes = 20;
constexpr size_t fanout_bytes = 256 * 4;

// Reads through unsigned char, since a plain char of 0x80 or more could be sign-extended and spoil
// the higher bytes.
uint32_t be32(const char* at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(at);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

bool sha1_matches(std::string_view data, const char* expected) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return length == sha_bytes && std::memcmp(digest, expected, sha_bytes) == 0;
}

// A version 2 index: magic, version, fan-out, then per object its id, checksum and offset, the
// large offsets, the pack's checksum and the index's own. `count` is its object count.
std::optional<std::string> index_problem(const std::string& idx, uint32_t& count) {
  // Even with no objects an index takes 8 + 1024 + 40 = 1072 bytes. This test comes first so that
  // the reads and subtractions below stay inside the buffer.
  if (idx.size() < 8 + fanout_bytes + 2 * sha_bytes) return "its index is cut short";
  if (std::memcmp(idx.data(), "\377tOc", 4) != 0 || be32(idx.data() + 4) != 2) return "its index is damaged";
  if (!sha1_matches(std::string_view(idx).substr(0, idx.size() - sha_bytes), idx.data() + idx.size() - sha_bytes))
    return "its index is damaged";
  uint32_t last = 0;
  for (size_t i = 0; i < 256; ++i) {
    uint32_t objects_so_far = be32(idx.data() + 8 + 4 * i);
    if (objects_so_far < last) return "its index is damaged";
    last = objects_so_far;
  }
  count = last;
  const uint64_t least = 8 + fanout_bytes + uint64_t(count) * (sha_bytes + 8) + 2 * sha_bytes;
  // Whatever exceeds the minimum must be whole 8-byte large offsets: with one object the minimum
  // is 1100 bytes, so 1108 passes and 1104 is refused.
  if (idx.size() < least || (idx.size() - least) % 8 != 0) return "its index is damaged";
  return std::nullopt;
}

// The pack's head (magic, version, object count) and its trailing checksum, as the index names it.
std::optional<std::string> pack_problem(const std::string& path, uint32_t count, const char* checksum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("it cannot be opened: ") + std::strerror(errno);
  struct stat info;
  char head[12], tail[sha_bytes];
  // The size is tested before the tail is read, as a file under 20 bytes would give a negative
  // offset.
  bool whole = ::fstat(fd, &info) == 0 && info.st_size >= off_t(sizeof head + sha_bytes) &&
               ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
               ::pread(fd, tail, sizeof tail, info.st_size - off_t(sha_bytes)) == ssize_t(sha_bytes);
  ::close(fd);
  if (!whole) return "it is cut short";
  const uint32_t version = be32(head + 4);
  if (std::memcmp(head, "PACK", 4) != 0 || (version != 2 && version != 3) || be32(head + 8) != count)
    return "its head is damaged";
  if (std::memcmp(tail, checksum, sha_bytes) != 0) return "it does not end with the checksum its index names";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unusable_pack(const std::string& pack_dir) {
  DIR* folder = ::opendir(pack_dir.c_str());
  if (!folder) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name.starts_with("pack-") && name.ends_with(".idx")) names.emplace_back(name.substr(0, name.size() - 4));
  }
  ::closedir(folder);
  for (const auto& name : names) {
    const std::optional<std::string> idx = read_file(pack_dir + "/" + name + ".idx");
    if (!idx) return "the pack " + name + " cannot be read: its index cannot be opened";
    uint32_t count = 0;
    auto why = index_problem(*idx, count);
    // The pack's checksum is the first of the two that end the index, hence 40 bytes from its end.
    // This runs only after index_problem has passed the index and set `count`.
    if (!why) why = pack_problem(pack_dir + "/" + name + ".pack", count, idx->data() + idx->size() - 2 * sha_bytes);
    if (why) return "the pack " + name + " is damaged: " + *why;
  }
  return std::nullopt;
}

}  // namespace zarn
