/*
 * Opens descriptors on /dev/null and asks the kernel whether their numbers are still open, so the
 * closing itself is observed and not just the owner's state. Failures of close are checked through
 * the returned value and errno. The scope guard is tested the same way, by its effect: a counter
 * its action raises.
 */
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace corvane::base {
namespace {

// F_GETFD changes nothing and fails once the number is closed. A number handed out again in the
// meantime would read as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceOnResetMoveAndDestruction) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd owner(first);
    owner.reset(second);
    EXPECT_FALSE(is_open(first));
    UniqueFd moved = std::move(owner);
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), second);
    // Moving an owner onto itself must keep the descriptor: closing the old one before taking the
    // new would lose it.
    moved = std::move(moved);
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueFd, ReleasedDescriptorStaysOpen) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { UniqueFd owner(fd); EXPECT_EQ(owner.release(), fd); }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFd, CheckedCloseReportsTheFailureOfClose) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(close_checked(UniqueFd(fd)));
  EXPECT_FALSE(is_open(fd));
  EXPECT_TRUE(close_checked(UniqueFd()));
  // A descriptor closed behind the owner's back: close() fails, and says why.
  // Taken far above the numbers other threads are handed, so none reuses it.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  int gone = ::fcntl(spare, F_DUPFD_CLOEXEC, 900);
  ::close(spare);
  ASSERT_GE(gone, 900);
  ::close(gone);
  errno = 0;
  EXPECT_FALSE(close_checked(UniqueFd(gone)));
  EXPECT_EQ(errno, EBADF);
}

TEST(ScopeExit, RunsOnLeavingUnlessReleased) {
  int runs = 0;
  { ScopeExit guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.release();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvane::base
