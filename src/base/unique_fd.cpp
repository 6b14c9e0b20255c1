#include "base/unique_fd.hpp"

#include <unistd.h>

namespace corvane::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way,
  // and a retry could close one another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool close_checked(UniqueFd fd) {
  int owned = fd.release();
  return owned < 0 || ::close(owned) == 0;
}

}  // namespace corvane::base
