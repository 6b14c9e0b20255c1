#pragma once
// Writes of large buffers into the page cache, in pieces. The kernel sizes
// the page-cache block it allocates for a write by the write's length: a
// write of megabytes asks for blocks of up to 2 MiB, and on a machine whose
// memory is fragmented (any machine that has run for a while with a full
// page cache) every such block first stalls on compacting memory, for each
// size it tries on its way down. A write of at most 32 KiB asks for a block
// the allocator hands out without compacting; the extra calls cost far less
// than one stall.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>
#include <sys/uio.h>

namespace corvane {

inline constexpr std::size_t page_cache_write_piece = 32 * 1024;

// Every byte at the file's position, interrupted calls retried: false with
// errno set when a write fails (EIO for one that writes nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// What writev (no offset) or pwritev (at the offset) would do with the list,
// in pieces: the bytes written, in list order, short when a piece after the
// first fails or comes back short; -1 with errno when the first fails.
ssize_t write_vectors(int fd, std::span<const iovec> list, std::optional<off_t> offset = std::nullopt);

}  // namespace corvane
