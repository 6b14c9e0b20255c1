/*
 * Reads and writes whole files through POSIX descriptors and reports a failure as the errno value
 * in a std::error_code.
 */
#include "plugin/files.hpp"

#include "base/unique_fd.hpp"
#include "core/file_writes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvane::plugin {
namespace {

// Call it straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(last_error());
  Bytes out;
  std::uint8_t block[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0) {
      // A signal arrived before any byte was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return out;
    // A short read is no end of file; only a read of 0 bytes ends the loop.
    out.insert(out.end(), block, block + got);
  }
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(last_error());
  if (!write_all(file.get(), bytes)) return std::unexpected(last_error());
  // Some file systems report a failed write only at close, so its result counts too.
  if (!base::close_checked(std::move(file))) return std::unexpected(last_error());
  return {};
}

}  // namespace corvane::plugin
