#pragma once
// Whole-file reads and writes, and an output file that only appears at its
// path once it is complete.
#include "result.hpp"

#include "base/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace bundleseal {

// The error is the system's description of the fault.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to a new file (mode 0666 less the umask) and renames it to
// `path`, so that whatever is at the path, a symbolic link included, is
// replaced and nothing it points to is touched.
Result<void> replace_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A file written under a hidden temporary name in the target's folder and
// renamed over the target by commit(), so that a failed run never leaves a
// partial file at the target nor touches what was there before. Dropped
// without commit(), the temporary file is removed.
class PendingFile {
 public:
  // Fails with the system's description when the file cannot be created.
  static Result<PendingFile> create(const std::filesystem::path& target);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }

  // Flushes the data to disk, closes the file and renames it over the target.
  Result<void> commit();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temp, corvane::base::UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;
  corvane::base::UniqueFd fd_;
};

}  // namespace bundleseal
