// The tar stream of a backup archive, as the archive index and the look
// into existing archives read it.
#include "fuzz_support.hpp"
#include "sealed_input.hpp"

#include "encrypted_backup/snapshot_source.hpp"
#include "encrypted_backup/tar_stream.hpp"

#include <string>

#include <sys/mman.h>
#include <unistd.h>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("tar-fuzz", MFD_CLOEXEC);
  fuzz::require(fd >= 0, "memfd_create works");
  for (std::size_t done = 0; done < size;) {
    ssize_t wrote = write(fd, data + done, size - done);
    fuzz::require(wrote > 0, "writing the memfd works");
    done += static_cast<std::size_t>(wrote);
  }
  encrypted_backup::TarReader reader(fd);
  std::uint8_t buffer[4096];
  for (;;) {
    auto entry = reader.next();
    if (!entry || !*entry) break;
    fuzz::require((*entry)->name.find('\\') == std::string::npos, "entry names use forward slashes");
    std::uint64_t read = 0;
    for (;;) {
      auto got = reader.read_data(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      read += *got;
    }
    fuzz::require(read <= (*entry)->size, "an entry's data stops at its size");
  }
  // The index of a backup archive over the same bytes, and every read it
  // then makes by position.
  auto index = encrypted_backup::read_backup_archive("/proc/self/fd/" + std::to_string(fd), fuzz::seed_backup_id);
  if (index) {
    (void)index->read_manifest();
    if (auto chunk = index->some_chunk_id()) {
      (void)index->sealed_length(*chunk);
      (void)index->read(*chunk);
    }
  }
  close(fd);
  return 0;
}
