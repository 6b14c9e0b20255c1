/*
 * Swaps a registered file's bytes partway through a read by installing a hook in the shared
 * SourceReadSeams. The constructor points that hook at the object's own read() and the destructor
 * clears it, so the object must outlive reads made through it. add() records a file by device and
 * inode, which read() matches against the open descriptor. One mutex guards the target list across
 * these calls.
 */
#include "rewrites_while_read.hpp"

#include "encrypted_backup/source_reads.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace encrypted_backup {

// The test programs' own seams: unset until a test installs its reads.
SourceReadSeams* source_read_seams() {
  static SourceReadSeams seams;
  return &seams;
}

}  // namespace encrypted_backup

namespace testkit {

namespace {

void rewrite(const std::filesystem::path& file, const std::string& bytes) {
  // Opened without O_TRUNC, and add() has checked each version's length, so the file keeps its
  // inode and size.
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot rewrite " + file.string());
  struct stat before {};
  ::fstat(fd, &before);
  bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  // A later time whatever the clock's step: the rewrite shows however soon it follows the last.
  timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  times[1].tv_sec += 1;
  // Comes after the write, because pwrite stamps the modification time itself and would replace
  // this one.
  bool dated = ::futimens(fd, times) == 0;
  ::close(fd);
  if (!written || !dated) throw std::runtime_error("cannot rewrite " + file.string());
}

}  // namespace

RewritesWhileRead::RewritesWhileRead() {
  encrypted_backup::source_read_seams()->read = [this](int fd, std::uint8_t* out, std::size_t size, off_t offset) {
    return read(fd, out, size, offset);
  };
}

RewritesWhileRead::~RewritesWhileRead() { encrypted_backup::source_read_seams()->read = nullptr; }

void RewritesWhileRead::add(const std::filesystem::path& file, std::vector<std::string> versions, Repeat repeat) {
  struct stat status {};
  // An empty list is refused because read() takes a remainder by its size.
  if (::stat(file.c_str(), &status) != 0 || versions.empty()) throw std::runtime_error("no file " + file.string());
  for (const auto& version : versions)
    if (version.size() != static_cast<std::size_t>(status.st_size))
      throw std::runtime_error("a version of another size for " + file.string());
  std::lock_guard lock(mutex_);
  targets_.push_back({file, status.st_dev, status.st_ino, std::move(versions), repeat});
}

// Paths are compared as spelled in add(); another spelling of the same file gives 0.
int RewritesWhileRead::rewrites(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  for (const auto& target : targets_)
    if (target.file == file) return target.done;
  return 0;
}

ssize_t RewritesWhileRead::read(int fd, std::uint8_t* out, std::size_t size, off_t offset) {
  struct stat status {};
  // A one-byte request passes through whole: half of it would be zero bytes, which looks like end
  // of file.
  if (offset == 0 && size > 1 && ::fstat(fd, &status) == 0) {
    std::lock_guard lock(mutex_);
    for (auto& target : targets_) {
      if (target.device != status.st_dev || target.inode != status.st_ino) continue;
      auto count = static_cast<int>(target.versions.size());
      if (target.repeat == Repeat::once && target.done == count) break;
      auto got = ::pread(fd, out, size / 2, 0);
      // With two versions, `forever` picks 0, 1, 0, 1, while `once` stops at the check above when
      // done reaches 2.
      if (got > 0) rewrite(target.file, target.versions[static_cast<std::size_t>(target.done % count)]);
      ++target.done;
      return got;
    }
  }
  return ::pread(fd, out, size, offset);
}

}  // namespace testkit
}  // namespace corvane
