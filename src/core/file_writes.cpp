#include "core/file_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace corvane {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto wrote = ::write(fd, bytes.data(), std::min(bytes.size(), page_cache_write_piece));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

ssize_t write_vectors(int fd, std::span<const iovec> list, std::optional<off_t> offset) {
  auto move = [&](const iovec* batch, int count, ssize_t done) {
    return offset ? ::pwritev(fd, batch, count, *offset + done) : ::writev(fd, batch, count);
  };
  // Batches of at most a piece each, a vector split where a piece ends; a
  // list that fits one piece goes in one call, as small writes to a pipe
  // stay whole only then.
  std::vector<iovec> batch;
  std::size_t next = 0, used = 0;  // the vector and how much of it earlier batches took
  ssize_t total = 0;
  while (next < list.size()) {
    batch.clear();
    std::size_t room = page_cache_write_piece;
    while (next < list.size() && room > 0 && batch.size() < IOV_MAX) {
      std::size_t take = std::min(list[next].iov_len - used, room);
      if (take > 0) batch.push_back({static_cast<std::uint8_t*>(list[next].iov_base) + used, take});
      room -= take;
      used += take;
      if (used == list[next].iov_len) ++next, used = 0;
    }
    if (batch.empty()) break;
    std::size_t asked = page_cache_write_piece - room;
    ssize_t wrote = move(batch.data(), static_cast<int>(batch.size()), total);
    if (wrote < 0) return total > 0 ? total : -1;
    total += wrote;
    if (static_cast<std::size_t>(wrote) < asked) break;
  }
  return total;
}

}  // namespace corvane
