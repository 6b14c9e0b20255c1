#pragma once
// Files rewritten in place, at their size, in the middle of a snapshot's
// read of them, as a painting app saves over its file: a read that starts at
// a file's first byte gets half of what it asked for, then the file takes its
// next version (with a later modification time), so the rest of the read
// sees the new bytes. Installed for the life of the object, in this process.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::testkit {

class RewritesWhileRead {
 public:
  enum class Repeat { once, forever };

  RewritesWhileRead();
  ~RewritesWhileRead();
  RewritesWhileRead(const RewritesWhileRead&) = delete;
  RewritesWhileRead& operator=(const RewritesWhileRead&) = delete;

  // The versions the file takes at its next reads, one a read, each as long
  // as the file; `forever` takes them round and round.
  void add(const std::filesystem::path& file, std::vector<std::string> versions, Repeat repeat = Repeat::once);
  int rewrites(const std::filesystem::path& file) const;

 private:
  struct Target {
    std::filesystem::path file;
    dev_t device;
    ino_t inode;
    std::vector<std::string> versions;
    Repeat repeat;
    int done = 0;
  };
  ssize_t read(int fd, std::uint8_t* out, std::size_t size, off_t offset);

  mutable std::mutex mutex_;
  std::vector<Target> targets_;
};

}  // namespace corvane::testkit
