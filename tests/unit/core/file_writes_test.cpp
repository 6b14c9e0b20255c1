#include "core/file_writes.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;

constexpr std::size_t piece = page_cache_write_piece;

// No two neighbouring bytes alike and no period near a piece's size, so a
// piece written twice, dropped or out of place shows.
std::vector<std::uint8_t> pattern(std::size_t size, std::size_t start = 0) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(((start + i) * 131 + 7) % 251);
  return out;
}

std::vector<std::uint8_t> read_file(int fd) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// The vectors laid over one patterned buffer, in order.
struct Layout {
  std::vector<std::uint8_t> bytes;
  std::vector<iovec> list;
};
Layout lay_out(const std::vector<std::size_t>& sizes) {
  Layout layout;
  std::size_t total = 0;
  for (std::size_t size : sizes) total += size;
  layout.bytes = pattern(total);
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    layout.list.push_back({layout.bytes.data() + at, size});
    at += size;
  }
  return layout;
}

struct Pipe {
  int read = -1, write = -1;
  explicit Pipe(int capacity) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    read = ends[0], write = ends[1];
    EXPECT_EQ(::fcntl(write, F_SETPIPE_SZ, capacity), capacity);
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  std::vector<std::uint8_t> drain() {
    std::vector<std::uint8_t> out(1 << 20);
    ssize_t got = ::read(read, out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
};

}  // namespace

// Whatever the vectors' sizes against the piece, the file ends up with every
// byte in list order, at the file's position or at the offset, which then
// stays where it was.
TEST(FileWrites, EveryLayoutOfVectorsLandsInOrderAtThePositionOrTheOffset) {
  const std::vector<std::vector<std::size_t>> layouts = {
      {},
      {0, 0},
      {1},
      {piece},
      {piece + 1},
      {3 * piece + 5},
      {10, piece - 3, 7, 2 * piece, 0, 1},
      std::vector<std::size_t>(3000, 13),  // more vectors than one call takes
  };
  TempDir work;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE("layout " + std::to_string(i));
    Layout layout = lay_out(layouts[i]);
    const auto total = static_cast<ssize_t>(layout.bytes.size());

    int fd = ::open((work / ("at-position-" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    EXPECT_EQ(write_vectors(fd, layout.list), total);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4 + total);
    std::vector<std::uint8_t> expected = {'h', 'e', 'a', 'd'};
    expected.insert(expected.end(), layout.bytes.begin(), layout.bytes.end());
    EXPECT_EQ(read_file(fd), expected);
    ::close(fd);

    fd = ::open((work / ("at-offset-" + std::to_string(i))).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> before(200, 'z');
    ASSERT_EQ(::write(fd, before.data(), before.size()), 200);
    EXPECT_EQ(write_vectors(fd, layout.list, off_t{50}), total);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 200);
    expected.assign(50, 'z');
    expected.insert(expected.end(), layout.bytes.begin(), layout.bytes.end());
    if (expected.size() < 200) expected.resize(200, 'z');
    EXPECT_EQ(read_file(fd), expected);
    ::close(fd);
  }
}

// A descriptor that takes part of the list answers what it took, as writev
// does; one that takes nothing answers -1 with its errno. A list that fits
// one piece goes in one call: a pipe with room for part of it takes none.
TEST(FileWrites, ShortAndFailedWritesAnswerAsWritevWould) {
  {
    Pipe pipe(64 * 1024);
    Layout layout = lay_out({5, 4 * piece, 3});
    EXPECT_EQ(write_vectors(pipe.write, layout.list), 64 * 1024);
    EXPECT_EQ(pipe.drain(), pattern(64 * 1024));
    std::vector<std::uint8_t> rest(layout.bytes.begin() + 64 * 1024, layout.bytes.end());
    EXPECT_TRUE(write_all(pipe.write, std::span<const std::uint8_t>(rest).first(64 * 1024)));
    EXPECT_EQ(pipe.drain(), pattern(64 * 1024, 64 * 1024));
  }
  {
    Pipe pipe(4096);
    std::vector<std::uint8_t> filler(4000, 'f');
    ASSERT_EQ(::write(pipe.write, filler.data(), filler.size()), 4000);
    Layout small = lay_out({50, 50});
    errno = 0;
    EXPECT_EQ(write_vectors(pipe.write, small.list), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pipe.drain(), filler);
    // Taking what fits, then refusing: the rest is not lost quietly.
    errno = 0;
    EXPECT_FALSE(write_all(pipe.write, std::vector<std::uint8_t>(8192, 'x')));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pipe.drain(), std::vector<std::uint8_t>(4096, 'x'));
  }
  TempDir work;
  int read_only = ::open((work / "read-only").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(read_only, 0);
  Layout layout = lay_out({3 * piece});
  errno = 0;
  EXPECT_EQ(write_vectors(read_only, layout.list), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(write_all(read_only, layout.bytes));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
}

TEST(FileWrites, WriteAllStoresEveryByteOfALargeBuffer) {
  TempDir work;
  int fd = ::open((work / "whole").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto bytes = pattern(5 * piece + 17);
  EXPECT_TRUE(write_all(fd, bytes));
  EXPECT_TRUE(write_all(fd, {}));
  EXPECT_EQ(read_file(fd), bytes);
  ::close(fd);
}

}  // namespace corvane
