/*
 * Reads whole files into memory, and writes files by filling a temporary one beside the
 * destination and renaming it over the path. The rename swaps the name in one step, so the path
 * shows either its former content or the complete new one. replace_whole_file does this in one
 * call. PendingFile spreads it out: create() opens the temporary file, the caller writes through
 * fd(), and commit() renames it; otherwise the destructor deletes it.
 */
#include "files.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bundleseal {
namespace {

using corvane::base::UniqueFd;

std::unexpected<std::string> system_error(int error) { return fail(corvane::base::errno_text(error)); }

// write() may take fewer bytes than it is given, so the span shrinks by what was taken until
// nothing is left.
Result<void> write_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0666 & ~022 = 0644.
mode_t creation_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

Result<void> replace_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the X's in place, so `pattern` then holds the real name for rename and
  // unlink. It creates the file with mode 0600, hence the fchmod below.
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  Result<void> written = ::fchmod(fd.get(), creation_mode()) == 0 ? write_fd(fd.get(), bytes) : system_error(errno);
  // The file is closed even after a failed write, but the first error is the one kept.
  if (!corvane::base::close_checked(std::move(fd)) && written) written = system_error(errno);
  if (written && ::rename(pattern.c_str(), path.c_str()) != 0) written = system_error(errno);
  if (!written) ::unlink(pattern.c_str());
  return written;
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& target) {
  // Writing through a link that names an existing file replaces that file,
  // as opening the path would; its permissions are kept too.
  std::filesystem::path real_target = target;
  mode_t mode = creation_mode();
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return system_error(EISDIR);
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return system_error(errno);
    real_target = resolved;
    std::free(resolved);
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
  }

  std::filesystem::path folder = real_target.parent_path();
  std::string temp_name = ".";
  temp_name += real_target.filename().string();
  temp_name += ".tmp-XXXXXX";
  std::string pattern = (folder / temp_name).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  if (::fchmod(fd.get(), mode) != 0) {
    // unlink may overwrite errno, so the cause is saved first.
    int error = errno;
    ::unlink(pattern.c_str());
    return system_error(error);
  }
  return PendingFile(std::move(real_target), std::filesystem::path(pattern), std::move(fd));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(std::move(other.fd_)) {
  // A moved-from path has unspecified content; clearing it leaves only the new object to delete
  // the file.
  other.temp_.clear();
}

PendingFile::~PendingFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> PendingFile::commit() {
  UniqueFd fd = std::move(fd_);
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (!corvane::base::close_checked(std::move(fd))) return system_error(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return system_error(errno);
  // With the name cleared, the destructor has nothing to unlink. On the error returns above it
  // stays set, so the temporary file is removed.
  temp_.clear();
  return {};
}

}  // namespace bundleseal
