// The tar stream of a backup archive, as the archive index and the look
// into existing archives read it.
#include "fuzz_support.hpp"

#include "encrypted_backup/tar_stream.hpp"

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
  close(fd);
  return 0;
}
