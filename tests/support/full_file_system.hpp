#pragma once
// A reference backup target whose data cannot take one more object. Run by
// tests/scripts/full_file_system.sh, the data lives on a small file system
// of its own (named in CORVANE_TEST_FULL_FS), filled until it refuses a
// single byte and a single name; elsewhere the target's fault line `full=1`
// answers every write as such a file system would.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testkit {

inline std::optional<std::filesystem::path> small_file_system() {
  const char* folder = std::getenv("CORVANE_TEST_FULL_FS");
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder);
}

// Before the plugin in `plugin_folder` first runs: its data on the small
// file system, when there is one.
inline void place_plugin_data(const std::filesystem::path& plugin_folder) {
  auto small = small_file_system();
  if (!small) return;
  std::filesystem::create_directories(plugin_folder);
  std::filesystem::create_directory_symlink(*small, plugin_folder / "data");
}

// Whether a file of one byte still fits beside the others.
inline bool takes_one_more_file(const std::filesystem::path& folder) {
  const std::string probe = (folder / "one-more").string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return written;
}

// The plugin's data folder takes nothing more. Answers whether it got there
// (a small file system that still takes a file is a broken setup).
inline bool fill_plugin_data(const std::filesystem::path& plugin_folder) {
  const std::filesystem::path data = plugin_folder / "data";
  if (!small_file_system()) {
    std::filesystem::create_directories(data);
    std::ofstream(data / "faults") << "full=1\n";
    return true;
  }
  // Bytes first, in ever smaller writes, then names until none is left;
  // bounded in case the file system is not the small one it should be.
  const std::string filler = (data / "filler").string();
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 16, 'f');
  std::size_t total = 0;
  for (std::size_t size = block.size(); size > 0 && total < (std::size_t{256} << 20); size /= 2)
    while (total < (std::size_t{256} << 20) && ::write(fd, block.data(), size) == static_cast<ssize_t>(size))
      total += size;
  ::close(fd);
  for (int name = 0; name < 1'000'000; ++name) {
    const std::string path = (data / ("name-" + std::to_string(name))).string();
    int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (created < 0) break;
    ::close(created);
  }
  return !takes_one_more_file(data);
}

}  // namespace corvane::testkit
