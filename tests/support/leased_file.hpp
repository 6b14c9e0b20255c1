#pragma once
// A file whose opening by another process waits until the test lets go: the
// test holds a write lease on it, which any other open must break first. So
// a run that reads the file stops right there, at a moment the test knows,
// for as long as the test likes (up to the system's lease-break time, 45 s
// by default, after which the kernel breaks the lease itself).

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace corvane::testkit {

class LeasedFile {
 public:
  // The file must exist and be open nowhere else.
  explicit LeasedFile(const std::filesystem::path& path) {
    // The holder hears of a break through a signal; its default would end
    // the test.
    std::signal(SIGIO, SIG_IGN);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) ADD_FAILURE() << "no lease on " << path;
  }
  ~LeasedFile() { release(); }
  LeasedFile(const LeasedFile&) = delete;
  LeasedFile& operator=(const LeasedFile&) = delete;

  // Another process is waiting to open the file.
  bool opened_elsewhere() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

  void release() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane::testkit
