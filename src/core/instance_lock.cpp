/*
 * Creates the data folder if needed, then takes a non-blocking exclusive flock on a file inside
 * it; the returned object owns the descriptor, and the lock with it.
 */
#include "core/instance_lock.hpp"

#include "base/errno_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

ErrorOr<InstanceLock> acquire_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(codes::instance_lock, fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));
  auto path = data_dir / "instance.lock";
  // Close-on-exec matters here: a started program that inherited the descriptor would keep the
  // lock after this process ends.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(codes::instance_lock, fmt::format("cannot open {}: {}", path.string(), base::errno_text(errno)));
  // flock dies with the process, so a crash never leaves the folder locked.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as building a message may change errno.
    int err = errno;
    if (err == EWOULDBLOCK)
      return fail(codes::instance_running, fmt::format("another Corvane process is using {}", data_dir.string()));
    return fail(codes::instance_lock, fmt::format("cannot lock {}: {}", path.string(), base::errno_text(err)));
  }
  return InstanceLock(std::move(fd));
}

}  // namespace corvane
