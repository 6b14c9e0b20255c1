// zarn: a file version stored whole in a pack, read as a stream.
//
// libgit2 reads a packed object whole into memory, and a server may send a version of gigabytes
// in a pack of megabytes (a run of zeros deflates a thousandfold). Such a version is read here
// instead, inflated through a fixed buffer as it is written out.
#pragma once
#include "util.hpp"

#include <memory>

namespace zarn {

class PackedBlobStream {
 public:
  // The version `id` from the first pack in `pack_dirs` that stores it whole (not as a delta);
  // none when no pack there does.
  static std::unique_ptr<PackedBlobStream> open(const std::vector<std::string>& pack_dirs, const git_oid& id);
  virtual ~PackedBlobStream() = default;
  virtual uint64_t size() const = 0;
  // Up to `limit` bytes; 0 once every byte the pack's record promises was given. A stream that ends
  // early or holds more than it promises fails with the reason.
  virtual size_t read(char* buf, size_t limit) = 0;
};

}  // namespace zarn
