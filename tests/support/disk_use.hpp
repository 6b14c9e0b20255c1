#pragma once
// What the entries beneath a folder take on disk, as the file system counts
// it (a file's blocks once, however many links it has), and how many
// entries there are.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>

namespace corvane::testkit {

struct DiskUse {
  std::uint64_t bytes = 0, entries = 0;
};

inline DiskUse disk_use(const std::filesystem::path& folder) {
  DiskUse use;
  std::set<ino_t> counted;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat s{};
    if (::lstat(entry.path().c_str(), &s) != 0) continue;
    if (counted.insert(s.st_ino).second) use.bytes += static_cast<std::uint64_t>(s.st_blocks) * 512;
    ++use.entries;
  }
  return use;
}

}  // namespace corvane::testkit
