#pragma once
// A folder's entries as fd_readdir hands them out: read from the system in
// small batches (getdents64) on the folder's own descriptor, so that what
// the host reads is what the guest is charged for, and no descriptor is
// opened beside the guest's. The entry read last is kept, since a guest
// whose buffer cut it asks for it again; handing it over once more reads
// nothing from the system.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

class FolderListing {
 public:
  // What one batch asks the system for: room for any single entry.
  static constexpr std::size_t batch_bytes = 4096;

  struct Entry {
    std::uint64_t index;  // position in the listing; its cookie is index + 1
    std::uint64_t inode;
    unsigned char type;  // DT_*
    std::string_view name;  // valid until the next take or refill
  };

  // Makes the entry of index `cookie` come next when it is the next one or
  // the one read last; anything else (0 always) starts again from the first
  // entry, so a guest reading from the start sees what changed. False, with
  // errno set, when the folder cannot be rewound.
  bool seek(int folder_fd, std::uint64_t cookie);

  // The next entry of the batch read last, or none when it is used up.
  std::optional<Entry> take();

  // Reads the next batch; the bytes the system handed over (0 at the end of
  // the folder), or -1 with errno set.
  ssize_t refill(int folder_fd);

 private:
  struct Kept {
    std::uint64_t index = 0, inode = 0;
    unsigned char type = 0;
    std::string name;
  };
  std::vector<std::uint8_t> batch_;
  std::size_t at_ = 0;      // the next record in the batch
  std::uint64_t next_ = 0;  // its index
  std::optional<Kept> last_;
  bool replay_last_ = false;
};

}  // namespace corvane::plugin
